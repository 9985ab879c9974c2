#include "serving/web/web_certificate.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>

#include "platform/files/data_folder.h"
#include "platform/files/whole_file.h"
#include "platform/log/log.h"
#include "serving/product/self_signed.h"

namespace serving::web {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// "DNS:plant-host,IP:192.0.2.7"; names that would break the list are left out.
std::string altNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        unsigned char bytes[sizeof(in6_addr)];
        const bool address = ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
                             ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
        if (!address && (name.empty() || name.find_first_of(",:= ") != std::string::npos)) {
            continue;
        }
        out += (out.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + name;
    }
    return out.empty() ? "DNS:localhost" : out;
}

std::string pem(int (*write)(BIO*, void*), void* what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get(), what) != 1) {
        return std::string();
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

int writeKey(BIO* bio, void* key) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
}

int writeCert(BIO* bio, void* cert) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(cert));
}

bool create(const std::vector<std::string>& names, std::string& certPem, std::string& keyPem) {
    // An EC key signs the key exchange and encrypts nothing: digitalSignature is its one use.
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Cert cert(X509_new(), X509_free);
    if (!key || !cert) {
        return false;
    }
    product::setUpSelfSigned(cert.get(), key.get(),
                             "Telvane web page@" + (names.empty() ? "localhost" : names.front()));
    const bool ok = product::addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                    product::addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                    product::addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                    product::addExtension(cert.get(), NID_subject_alt_name, altNames(names)) &&
                    product::addExtension(cert.get(), NID_subject_key_identifier, "hash");
    if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return false;
    }
    certPem = pem(&writeCert, cert.get());
    keyPem = pem(&writeKey, key.get());
    return !certPem.empty() && !keyPem.empty();
}

}  // namespace

bool ensurePageCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::vector<std::string>& names, std::string& error) {
    if (::access(certFile.c_str(), F_OK) == 0 && ::access(keyFile.c_str(), F_OK) == 0) {
        return true;
    }
    std::string certPem, keyPem;
    if (!create(names, certPem, keyPem)) {
        error = "cannot create the web page's certificate";
        return false;
    }
    std::error_code failed = files::makeFolders(files::parentFolder(keyFile));
    if (!failed) {
        failed = files::makeFolders(files::parentFolder(certFile));
    }
    if (!failed) {
        failed = files::replaceFile(keyFile, keyPem, 0600);
    }
    if (!failed) {
        failed = files::replaceFile(certFile, certPem, 0644);
    }
    if (failed) {
        error = "cannot write the web page's certificate " + certFile + ": " + failed.message();
        return false;
    }
    tlog::info("Web page: created its certificate %s", certFile.c_str());
    return true;
}

}  // namespace serving::web
