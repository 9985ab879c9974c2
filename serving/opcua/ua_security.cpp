#include "serving/opcua/ua_security.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/log/log.h"
#include "serving/opcua/ua_events.h"
#include "serving/opcua/ua_pki.h"
#include "serving/product/users.h"

namespace serving::opcua {

bool ServerSecurity::offers(const SecurityPolicy& policy, SecurityMode mode) const {
    for (const auto& e : endpoints) {
        if (e.policy == &policy && e.mode == mode) {
            return true;
        }
    }
    return false;
}

bool ServerSecurity::offersPolicy(const SecurityPolicy& policy) const {
    for (const auto& e : endpoints) {
        if (e.policy == &policy) {
            return true;
        }
    }
    return false;
}

const SecurityPolicy& ServerSecurity::tokenPolicy() const {
    for (const auto& e : endpoints) {
        if (!e.policy->isNone()) {
            return *e.policy;
        }
    }
    return *findSecurityPolicy("Basic256Sha256");
}

const ServerSecurity& ServerSecurity::insecure() {
    static const ServerSecurity none = [] {
        ServerSecurity s;
        s.endpoints.push_back({&noneSecurityPolicy(), SecurityMode::None});
        s.validateCertificate = [](std::string_view) { return kBadCertificateUntrusted; };
        s.validateUserCertificate = s.validateCertificate;
        s.checkPassword = [](std::string_view, std::string_view) { return false; };
        return s;
    }();
    return none;
}

std::vector<EndpointSecurity> allSecureEndpoints() {
    std::vector<EndpointSecurity> out;
    for (const auto* p : allSecurityPolicies()) {
        if (!p->isNone()) {
            for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
                out.push_back({p, mode});
            }
        }
    }
    return out;
}

bool parseEndpointList(std::string_view text, std::vector<EndpointSecurity>& out,
                       std::string& error) {
    out.clear();
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (item.empty()) {
            continue;
        }
        auto colon = item.rfind(':');
        const SecurityPolicy* policy =
            colon == std::string_view::npos ? nullptr : findSecurityPolicy(item.substr(0, colon));
        std::string_view modeText =
            colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
        SecurityMode mode = SecurityMode::None;
        bool modeKnown = false;
        for (auto m : {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            if (modeText == modeName(m)) {
                mode = m;
                modeKnown = true;
            }
        }
        if (!policy || !modeKnown || policy->isNone() != (mode == SecurityMode::None)) {
            error = "not a policy:mode pair of this server: " + std::string(item) +
                    " (e.g. Basic256Sha256:SignAndEncrypt, Aes256_Sha256_RsaPss:Sign, None:None)";
            return false;
        }
        out.push_back({policy, mode});
    }
    if (out.empty()) {
        error = "no policy:mode pair given";
        return false;
    }
    return true;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::vector<std::string> serverProfiles(const ServerSecurity& security) {
    // Subscriptions and two sessions or more. Not Embedded 2017: its subscription facet needs
    // the Server object's GetMonitoredItems and ResendData methods, which are not served.
    std::vector<std::string> out = {
        "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017"};
    out.insert(out.end(), eventFacets().begin(), eventFacets().end());
    // Each policy offered for sessions is a security policy profile of its own URI.
    for (const auto& e : security.endpoints) {
        if (std::find(out.begin(), out.end(), e.policy->uri()) == out.end()) {
            out.emplace_back(e.policy->uri());
        }
    }
    if (security.userNames) {
        out.emplace_back(
            "http://opcfoundation.org/UA-Profile/Security/UserToken/Server/"
            "UserNamePassword");
    }
    if (security.certificates && !security.certificate.empty()) {
        out.emplace_back(
            "http://opcfoundation.org/UA-Profile/Security/UserToken/Server/"
            "X509Certificate");
    }
    return out;
}

bool securityFromSettings(const Settings& settings, const std::string& host,
                          const std::vector<std::string>& names, const std::string& applicationUri,
                          ServerSecurity& out, std::string& error) {
    const bool loopback = isLoopbackHost(host);
    const bool allowInsecure = settings.allowInsecure;
    out.anonymous = settings.anonymous;

    const std::string& list = settings.securityList;
    if (!list.empty()) {
        if (!parseEndpointList(list, out.endpoints, error)) {
            error = "TELVANE_OPCUA_SECURITY: " + error;
            return false;
        }
    } else {
        out.endpoints = allSecureEndpoints();
        if (loopback || allowInsecure) {
            out.endpoints.insert(out.endpoints.begin(),
                                 {&noneSecurityPolicy(), SecurityMode::None});
        }
    }
    bool none = out.offers(noneSecurityPolicy(), SecurityMode::None);
    if (none && !loopback) {
        if (!allowInsecure) {
            error = "security None on the network address " + host +
                    " needs TELVANE_OPCUA_ALLOW_INSECURE=1";
            return false;
        }
        tlog::warning(
            "OPC UA: security None is offered on %s: anyone on the network can read "
            "and forge this server's data",
            host.c_str());
    }

    auto pki = std::make_shared<Pki>(settings.pkiFolder);
    if (!pki->loadOrCreateOwn(applicationUri, names, error)) {
        return false;
    }
    out.certificate = pki->certificate();
    out.privateKey = pki->privateKey();
    out.validateCertificate = [pki](std::string_view der) { return pki->validate(der, true); };
    out.validateUserCertificate = [pki](std::string_view der) { return pki->validate(der, false); };
    out.certificates = true;

    const std::string& usersPath = settings.usersFile;
    auto users = std::make_shared<product::UserFile>(usersPath);
    // Offered even before the file exists: it is read at every login, so the first user added
    // logs in without a restart.
    out.userNames = true;
    out.checkPassword = [users](std::string_view name, std::string_view password) {
        return users->check(name, password);
    };
    if (!std::ifstream(usersPath).good() && settings.usersFileNamed) {
        tlog::warning("OPC UA: the users file %s cannot be read; no user can log in by name",
                      usersPath.c_str());
    }
    return true;
}

}  // namespace serving::opcua
