/*
 * Keeps a certificate store in a folder tree: the server's own certificate and key, the trusted
 * and issuer certificates with their revocation lists, and copies of refused ones. At startup the
 * folders are made, then the own pair is created if either half is missing, read back and checked.
 * Each client certificate is judged by an OpenSSL chain check whose store is read anew from the
 * folders, so files moved there count from the next check without a restart. An OpenSSL error
 * becomes an OPC UA status, and only the status for an untrusted certificate leads to a copy among
 * the refused.
 */
#include "serving/opcua/ua_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files/whole_file.h"
#include "platform/log/log.h"
#include "serving/product/self_signed.h"
#include "serving/product/settings_defaults.h"

namespace fs = std::filesystem;

namespace serving::opcua {

namespace {

// Relative to the root, and created in one pass before anything else: the lock file and the key
// need own/private to exist.
const char* const kFolders[] = {"own/certs",     "own/private", "trusted/certs", "trusted/crl",
                                "issuers/certs", "issuers/crl", "rejected/certs"};

// A file's bytes; a file that cannot be read is empty, which no parser takes for a certificate.
std::string fileBytes(const fs::path& path) {
    std::string bytes;
    (void)files::readFile(path.string(), bytes);
    return bytes;
}

// Every certificate (DER or PEM) in a folder.
std::vector<X509Ptr> loadCertificates(const fs::path& folder) {
    std::vector<X509Ptr> out;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and gives an end iterator, so it counts as empty
    // instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string bytes = fileBytes(entry.path());
        // DER is tried first, as it holds one certificate for the whole file; only if that fails
        // is the text searched for PEM blocks.
        if (X509Ptr der = parseCertificate(bytes)) {
            out.push_back(std::move(der));
            continue;
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
        // A PEM file may hold a bundle, so blocks are read until none is left or one cannot be
        // parsed. Each result is owned by `out` from here on.
        while (X509* pem = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            out.emplace_back(pem);
        }
    }
    return out;
}

// Adds each revocation list (DER or PEM) in a folder to `store`. A folder that cannot be opened
// adds none.
void loadCrls(const fs::path& folder, X509_STORE* store) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string bytes = fileBytes(entry.path());
        // d2i_X509_CRL moves the pointer it is given past what it parsed, so it gets a copy and
        // `bytes` stays usable for the PEM attempt.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()))) {
            // The store takes its own reference, so the one held here must be freed or it leaks on
            // every validation.
            X509_STORE_add_crl(store, crl);
            X509_CRL_free(crl);
            continue;
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
        while (X509_CRL* pem = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
            X509_STORE_add_crl(store, pem);
            X509_CRL_free(pem);
        }
    }
}

// True for an IPv4 or IPv6 literal. Certificates hold addresses and host names as different kinds
// of entry, so both writing and checking names branch on this. The buffer has the size of the
// larger IPv6 form and serves both.
bool isAddress(const std::string& name) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// "URI:urn:...,DNS:plant-host,IP:192.0.2.7"; names that would break the list are left out.
std::string subjectAltNames(const std::string& uri, const std::vector<std::string>& names) {
    std::string out = "URI:" + uri;
    for (const auto& name : names) {
        if (isAddress(name)) {
            out += ",IP:" + name;
        } else if (!name.empty() && name.find_first_of(",:= ") == std::string::npos) {
            out += ",DNS:" + name;
        }
    }
    return out;
}

// The names of `names` that the certificate does not hold.
std::string missingNames(X509* cert, const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& name : names) {
        // Wildcard entries in the certificate do not count: "*.plant" does not hold "a.plant",
        // which is then reported as missing.
        bool held = isAddress(name) ? X509_check_ip_asc(cert, name.c_str(), 0) == 1
                                    : X509_check_host(cert, name.c_str(), name.size(),
                                                      X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
        if (!held) {
            missing += (missing.empty() ? "" : ", ") + name;
        }
    }
    return missing;
}

// Makes a new RSA key and a certificate signed with it, returned as DER and as unencrypted PEM.
// Both outputs are left untouched when it fails.
bool createOwn(const std::string& uri, const std::vector<std::string>& names, std::string& certDer,
               std::string& keyPem) {
    // The first name goes into the subject, so a list starting with "plant-host" gives
    // "Telvane@plant-host"; an empty list gives "Telvane@localhost".
    const std::string host = names.empty() ? std::string("localhost") : names.front();
    PKey key(EVP_RSA_gen(2048), PKeyFree());
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        return false;
    }
    product::setUpSelfSigned(cert.get(), key.get(), "Telvane@" + host);
    bool ok =
        product::addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        product::addExtension(cert.get(), NID_key_usage,
                              "critical,digitalSignature,nonRepudiation,keyEncipherment,"
                              "dataEncipherment,keyCertSign") &&
        product::addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
        product::addExtension(cert.get(), NID_subject_alt_name, subjectAltNames(uri, names)) &&
        product::addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
        product::addExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers the extensions; one added afterwards would
    // make it invalid.
    if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return false;
    }
    certDer = certificateDer(cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // `data` points into the BIO's own memory and is not null-terminated, so the key is copied out
    // by length before the BIO goes.
    long n = BIO_get_mem_data(bio.get(), &data);
    keyPem.assign(data, static_cast<std::size_t>(n));
    return true;
}

// Translates an OpenSSL verify error. `depth` is the place in the chain where it arose: an expired
// certificate at depth 0 is the client's own and gives BadCertificateTimeInvalid, at depth 1 it is
// its issuer's and gives BadCertificateIssuerTimeInvalid.
StatusCode statusOf(int error, int depth) {
    bool leaf = depth == 0;
    switch (error) {
        case X509_V_OK:
            return kGood;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return leaf ? kBadCertificateTimeInvalid : kBadCertificateIssuerTimeInvalid;
        case X509_V_ERR_CERT_REVOKED:
            return leaf ? kBadCertificateRevoked : kBadCertificateIssuerRevoked;
        // A list that is there but out of date or badly signed still refuses the certificate;
        // tolerateMissingCrl() lets only an absent list pass.
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            return kBadCertificateRevocationUnknown;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return kBadCertificateIssuerUseNotAllowed;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return kBadSecurityChecksFailed;
        // Errors not named above, among them an issuer that cannot be found, end here. In
        // validate() this status also causes the copy into rejected/certs, so a new case above
        // takes its error out of that path.
        default:
            return kBadCertificateUntrusted;
    }
}

// A revocation list is taken where one is there; an issuer without one is not refused.
int tolerateMissingCrl(int ok, X509_STORE_CTX* ctx) {
    // OpenSSL calls this for each check in the chain; 1 lets the verification go on, 0 ends it
    // with the error at hand. It is needed because validate() asks for a list for every
    // certificate of the chain.
    if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
        return 1;
    }
    return ok;
}

}  // namespace

// Must succeed before the certificate and key are used: both members are set only at the end, and
// each failure returns earlier with `error` filled.
bool Pki::loadOrCreateOwn(const std::string& applicationUri, const std::vector<std::string>& names,
                          std::string& error) {
    fs::path root(root_);
    std::error_code ec;
    for (const char* folder : kFolders) {
        fs::create_directories(root / folder, ec);
        if (ec) {
            error = "cannot create " + (root / folder).string() + ": " + ec.message();
            return false;
        }
    }
    fs::permissions(root / "own/private", fs::perms::owner_all, ec);
    fs::path certPath = product::ownCertificateFile(root_);
    fs::path keyPath = product::ownKeyFile(root_);

    // Two servers starting at once on one folder must end with one matching pair.
    int lock = ::open((root / "own/private/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) {
        ::flock(lock, LOCK_EX);
    }
    // Closing the descriptor releases the lock on every return path. It is held until the pair has
    // been read back, so no other server holding it can replace one half between the two reads.
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } unlock{lock};

    // Tested under the lock, so a server that had to wait finds the pair the first one wrote. If
    // either file is missing both are made anew, since a new key never fits an old certificate.
    if (!fs::exists(certPath) || !fs::exists(keyPath)) {
        std::string der, pem;
        if (!createOwn(applicationUri, names, der, pem)) {
            error = "cannot create the server's certificate";
            return false;
        }
        // The error code is false on success, so the certificate is written only after the key. In
        // a new folder a failed second write leaves the certificate missing, and the next start
        // makes both again.
        std::error_code written = files::replaceFile(keyPath.string(), pem, 0600);
        if (!written) {
            written = files::replaceFile(certPath.string(), der, 0644);
        }
        if (written) {
            error =
                "cannot write the server's certificate into " + root_ + ": " + written.message();
            return false;
        }
        tlog::info("OPC UA: created the server certificate %s", certPath.c_str());
    }
    // A pair just created is read from disk too, so new and old files pass the same check that the
    // certificate's public key belongs to the private key.
    X509Ptr cert = parseCertificate(fileBytes(certPath));
    std::string pem = fileBytes(keyPath);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), PKeyFree());
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        error = "the server's certificate " + certPath.string() + " and key " + keyPath.string() +
                " cannot be read or do not belong together";
        return false;
    }
    // Names the certificate lacks bring only a warning: the pair is kept, because a new one would
    // have to be trusted again by every client.
    std::string missing = missingNames(cert.get(), names);
    if (!missing.empty()) {
        tlog::warning(
            "OPC UA: the server certificate %s does not name %s, by which clients may dial this "
            "server; clients that check host names may refuse it. Remove it and %s to have one "
            "made with every name (clients must then trust the new one)",
            certPath.c_str(), missing.c_str(), keyPath.c_str());
    }
    certificate_ = certificateDer(cert.get());
    key_ = key;
    return true;
}

// Returns kGood or the reason for refusal. With `copyRejected`, an untrusted certificate is also
// stored where an administrator can find it and move it to the trusted folder.
StatusCode Pki::validate(std::string_view der, bool copyRejected) const {
    X509Ptr cert = parseCertificate(der);
    if (!cert) {
        return kBadCertificateInvalid;
    }
    fs::path root(root_);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    for (auto& c : loadCertificates(root / "trusted/certs")) {
        X509_STORE_add_cert(store.get(), c.get());
    }
    loadCrls(root / "trusted/crl", store.get());
    loadCrls(root / "issuers/crl", store.get());
    // Issuers are handed over beside the store, not in it: they may link a client certificate to a
    // trusted one but give no trust themselves. The stack borrows its pointers and frees only
    // itself, so `issuers` must outlive it.
    std::vector<X509Ptr> issuers = loadCertificates(root / "issuers/certs");
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    for (auto& c : issuers) {
        sk_X509_push(chain.get(), c.get());
    }
    // PARTIAL_CHAIN lets any certificate in trusted/certs end the chain, even one that is not
    // self-signed; without it, trusting a single client certificate issued by a CA would not be
    // enough.
    X509_STORE_set_flags(
        store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_verify_cb(store.get(), tolerateMissingCrl);

    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), chain.get());
    StatusCode status = kGood;
    if (X509_verify_cert(ctx.get()) != 1) {
        status = statusOf(X509_STORE_CTX_get_error(ctx.get()),
                          X509_STORE_CTX_get_error_depth(ctx.get()));
    }
    // UINT32_MAX means the certificate has no key usage extension and so no restriction. An
    // earlier failure keeps its own status.
    std::uint32_t usage = X509_get_key_usage(cert.get());
    if (status == kGood && usage != UINT32_MAX && !(usage & KU_DIGITAL_SIGNATURE)) {
        status = kBadCertificateUseNotAllowed;
    }

    if (status == kBadCertificateUntrusted && copyRejected) {
        // Named by the hash of its bytes, so a client that keeps retrying maps to the same file.
        fs::path target = root / "rejected/certs" / (toHex(sha1(der)) + ".der");
        std::error_code ec;
        // Strangers with ever new certificates must not fill the disk.
        constexpr std::ptrdiff_t kMaxRejected = 1000;
        auto count = std::distance(fs::directory_iterator(root / "rejected/certs", ec),
                                   fs::directory_iterator());
        // With 999 entries one more is written, with 1000 none. The warning follows only a
        // successful write, so repeated attempts with the same certificate do not fill the log
        // while its copy is there.
        if (count < kMaxRejected && !fs::exists(target, ec) &&
            !files::replaceFile(target.string(), der, 0644)) {
            tlog::warning(
                "OPC UA: refused an untrusted client certificate; trust it by moving "
                "%s to %s",
                target.c_str(), (root / "trusted/certs").c_str());
        }
    }
    return status;
}

// The status as text; a code not in the table gives "Bad", never null. The strings are literals,
// so the caller must not free them.
const char* certificateStatusName(StatusCode status) {
    static const std::pair<StatusCode, const char*> kNames[] = {
        {kGood, "Good"},
        {kBadCertificateInvalid, "BadCertificateInvalid"},
        {kBadCertificateTimeInvalid, "BadCertificateTimeInvalid"},
        {kBadCertificateIssuerTimeInvalid, "BadCertificateIssuerTimeInvalid"},
        {kBadCertificateUriInvalid, "BadCertificateUriInvalid"},
        {kBadCertificateUseNotAllowed, "BadCertificateUseNotAllowed"},
        {kBadCertificateIssuerUseNotAllowed, "BadCertificateIssuerUseNotAllowed"},
        {kBadCertificateUntrusted, "BadCertificateUntrusted"},
        {kBadCertificateRevocationUnknown, "BadCertificateRevocationUnknown"},
        {kBadCertificateRevoked, "BadCertificateRevoked"},
        {kBadCertificateIssuerRevoked, "BadCertificateIssuerRevoked"},
        {kBadSecurityChecksFailed, "BadSecurityChecksFailed"},
    };
    for (const auto& [code, name] : kNames) {
        if (code == status) {
            return name;
        }
    }
    return "Bad";
}

}  // namespace serving::opcua
