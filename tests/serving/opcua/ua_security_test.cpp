// The endpoint's security without a socket: key derivation and chunk padding against the OpenSSL
// command line, every policy and mode end to end with the test client, tampered, replayed and
// foreign chunks, the OPN checks, CreateSession's and ActivateSession's signatures, user names
// with their delay, the renewal that keeps the previous keys until the client uses the new ones
// or they run out, a session that keeps its user on another channel, the PKI folder, the users
// file and the settings.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "platform/log/log_test_seam.h"
#include "serving/opcua/ua_pki.h"
#include "tests/serving/opcua/ua_secure_client.h"

using namespace serving::opcua;
using namespace serving::product;
using serving::opcua::test::Message;
using serving::opcua::test::SecureClient;
using serving::opcua::test::TestClient;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

// The name has to be one that findSecurityPolicy knows, because its pointer is dereferenced
// straight away.
const SecurityPolicy& policy(const char* name) {
    return *findSecurityPolicy(name);
}

// A folder of its own under the build tree, removed afterwards.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/telvane-security-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path); }
};

// Runs a shell command and returns its standard output as raw bytes. Appending by count keeps NUL
// bytes, which decrypted data may hold. The pipe is read to its end before pclose, so the command
// is not cut off while still writing. A non-zero exit status fails the test but still returns what
// was read.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// Takes the digits in pairs and accepts both cases. "0aff" gives the bytes 0x0a and 0xff, while an
// odd digit at the end is dropped, so "abc" gives just 0xab.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The stream is a temporary that is flushed and closed at the end of the statement, so a command
// started next reads the whole file.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// HMAC-SHA256 by the openssl command line, as raw bytes.
std::string cliHmac(const TempFolder& t, const std::string& key, const std::string& data) {
    // The data goes through a file and the key as hex digits, since arbitrary bytes such as NUL
    // could not pass through a shell command line. Each call overwrites the same file.
    writeFile(t.path / "data", data);
    std::string out = run("openssl mac -digest SHA256 -macopt hexkey:" + toHex(key) + " -in " +
                          (t.path / "data").string() + " HMAC");
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 64 hex digits are the 32 bytes of a SHA-256 MAC; the cut also drops the newline that openssl
    // prints after them.
    return fromHex(out.substr(0, 64));
}

// P_SHA256 by the command line's HMAC: A(i) = HMAC(secret, A(i-1)), output HMAC(secret, A(i) +
// seed).
std::string cliPSha256(const TempFolder& t, const std::string& secret, const std::string& seed,
                       std::size_t length) {
    // The seed itself serves as A(0). Each round adds 32 bytes and the surplus is cut: 64 bytes
    // take two rounds exactly, 80 bytes take three rounds, of whose 96 bytes the last 16 are
    // dropped.
    std::string out, a = seed;
    while (out.size() < length) {
        a = cliHmac(t, secret, a);
        out += cliHmac(t, secret, a + seed);
    }
    return out.substr(0, length);
}

// The body of a Read for one node's value, without the request header. The fields must stay in
// wire order: maximum age, timestamps, the array length, then per node its id, attribute, index
// range and data encoding. The last of these is a qualified name, hence the u16 namespace before
// the null string.
std::string readRequest(const char* nodeId) {
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.i32(kTsNeither);
    e.i32(1);
    e.nodeId(NodeId::string(1, nodeId));
    e.u32(kAttrValue);
    e.nullString();
    e.u16(0);
    e.nullString();
    return body;
}

// Encodes the algorithm before the signature, as OPC UA's SignatureData has them. The result is a
// plain string, so callers can go on encoding behind it or append it to a body already begun.
std::string signatureData(const std::string& algorithm, const std::string& signature) {
    std::string out;
    Encoder e(out);
    e.string(algorithm);
    e.byteString(signature);
    return out;
}

// CreateSession with the client's certificate and an ApplicationUri; returns the response.
Message createSession(TestClient& c, const std::string& applicationUri,
                      const std::string& certificate, const std::string& nonce) {
    // createSessionBody takes the nonce before the certificate, the reverse of this helper's own
    // order. Both are strings, so swapping them would still compile.
    return c.call(enc::CreateSessionRequest,
                  c.createSessionBody(applicationUri, nonce, certificate));
}

// The nonce is set only when the status is good; a refused CreateSession leaves it empty.
struct SessionStart {
    StatusCode status;
    std::string serverNonce;
};

// CreateSession as the test client application (checking the server's signature).
SessionStart createTestSession(TestClient& c, const SecurityPolicy& p) {
    std::string cert = test::pemCertificateDer(test::kClientCertificatePem);
    std::string nonce = randomBytes(32);
    Message m = createSession(c, "urn:telvane-test:client", cert, nonce);
    // A refusal comes back as another message type without the fields decoded below, so only its
    // service result is passed on.
    if (m.typeId() != enc::CreateSessionResponse)
        return {m.serviceResult(), {}};
    Decoder d = m.payload();
    // The session id is read and dropped. The authentication token after it is the one to keep,
    // since request headers name the session by it.
    d.nodeId();
    c.authToken = d.nodeId();
    d.f64();
    std::string serverNonce = d.byteString();
    std::string serverCert = d.byteString();
    std::uint32_t endpoints = d.arrayLength(64);
    EXPECT_EQ(endpoints, c.security->endpoints.size());
    // The endpoint descriptions are decoded only to move past them, because the server's signature
    // comes after the array. A field missed here would shift everything that follows and make the
    // signature check fail.
    for (std::uint32_t i = 0; i < endpoints; ++i) {
        d.string();
        d.string(), d.string(), d.localizedText(), d.i32(), d.string(), d.string(), d.stringArray();
        d.byteString();
        d.i32();
        d.string();
        std::uint32_t tokens = d.arrayLength(8);
        for (std::uint32_t t = 0; t < tokens; ++t)
            d.string(), d.i32(), d.string(), d.string(), d.string();
        d.string();
        d.byte();
    }
    d.arrayLength(0);
    std::string algorithm = d.string();
    std::string signature = d.byteString();
    // The server signs the client's certificate followed by the client's nonce. The verifying key
    // comes from the certificate in this same response, so the check shows that the server holds
    // the matching private key.
    X509Ptr server = parseCertificate(serverCert);
    EXPECT_EQ(algorithm, p.signatureUri());
    EXPECT_TRUE(p.asymmetricVerify(publicKeyOf(server.get()).get(), cert + nonce, signature));
    return {kGood, serverNonce};
}

// ActivateSession signed by the test client, with an identity token.
Message activate(TestClient& c, const SecurityPolicy& p, const std::string& serverNonce,
                 const ExtensionObject& token, const std::string& userSignature = "",
                 bool signRight = true) {
    // The client signs the server's certificate followed by the server's latest nonce. With
    // signRight false one more byte is signed: the signature stays well formed but covers other
    // data, so it is the verification that has to refuse it.
    std::string data = c.security->certificate + serverNonce;
    if (!signRight)
        data += "x";
    std::string body =
        signatureData(std::string(p.signatureUri()),
                      p.asymmetricSign(test::pemKey(test::kClientKeyPem).get(), data));
    Encoder e(body);
    // Two empty arrays, the client's software certificates and its locale ids, come before the
    // identity token.
    e.i32(0);
    e.i32(0);
    e.extensionObject(token);
    // The user token's signature is an algorithm and a byte string, both null when there is none.
    // A given userSignature must already be encoded by signatureData, because it is appended as it
    // stands.
    if (userSignature.empty()) {
        e.nullString();
        e.nullString();
    } else {
        body += userSignature;
    }
    return c.call(enc::ActivateSessionRequest, body);
}

// The string is the id of the token policy that the endpoint offers; userNameToken and the
// certificate token name theirs in the same way.
ExtensionObject anonymousToken() {
    std::string body;
    Encoder(body).string("anonymous");
    return {NodeId(0, enc::AnonymousIdentityToken), 1, body};
}

// Encrypts the password for the server as a 32-bit length, the password and the nonce. The length
// counts the password and the nonce but not its own four bytes: "wonderland" with a 32-byte nonce
// gives 42. Passing a nonce other than the session's latest makes a token that decrypts well and
// is still refused.
ExtensionObject userNameToken(const SecurityPolicy& p, const std::string& serverCertificate,
                              const std::string& name, const std::string& password,
                              const std::string& nonce) {
    std::string secret;
    Encoder s(secret);
    s.u32(static_cast<std::uint32_t>(password.size() + nonce.size()));
    secret += password + nonce;
    X509Ptr cert = parseCertificate(serverCertificate);
    std::string body;
    Encoder e(body);
    e.string("username");
    e.string(name);
    e.byteString(p.asymmetricEncrypt(publicKeyOf(cert.get()).get(), secret));
    e.string(p.encryptionUri());
    return {NodeId(0, enc::UserNameIdentityToken), 1, body};
}

// True when the server answers a Read on the current session with exactly one result that carries
// a value. Bit 0 of a DataValue's mask says that a value is present. The array length has to be
// decoded before the mask, which the order of && guarantees. A service fault has another type and
// gives false.
bool readsGood(TestClient& c) {
    Message m = c.call(enc::ReadRequest, readRequest("FT100.dev2.ch1.name"));
    if (m.typeId() != enc::ReadResponse)
        return false;
    Decoder d = m.payload();
    return d.arrayLength(1) == 1 && (d.byte() & 1) != 0;
}

// Opens a secure channel and an anonymous session under `policy` and `mode`.
void session(TestClient& c, SecureClient& s, const SecurityPolicy& p,
             std::uint32_t receiveBuffer = 65536) {
    // An ASSERT leaves only this helper, so after a failure here the calling test still runs on,
    // with the failure recorded.
    ASSERT_TRUE(s.open(60000, receiveBuffer));
    SessionStart start = createTestSession(c, p);
    ASSERT_EQ(start.status, kGood);
    ASSERT_EQ(activate(c, p, start.serverNonce, anonymousToken()).serviceResult(), kGood);
}

// Built on first use and shared by the tests as a constant. A test that needs other endpoints,
// keys or callbacks takes its own copy from test::testServerSecurity() and changes that.
const ServerSecurity& testSecurity() {
    static const ServerSecurity s = test::testServerSecurity();
    return s;
}

}  // namespace

TEST(UaSecurity, KeyDerivationMatchesTheOpensslCommandLine) {
    TempFolder t;
    for (const char* name : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
        const SecurityPolicy& p = policy(name);
        // Fresh random input on each run: the two implementations are compared with each other,
        // not with stored results.
        std::string secret = randomBytes(32), seed = randomBytes(32);
        SymmetricKeys k = p.deriveKeys(secret, seed);
        std::size_t aes = std::string_view(name) == "Aes128_Sha256_RsaOaep" ? 16 : 32;
        ASSERT_EQ(k.signing.size(), 32u) << name;
        ASSERT_EQ(k.encrypting.size(), aes) << name;
        ASSERT_EQ(k.iv.size(), 16u) << name;
        // Comparing the three parts joined together also checks their order and where the stream
        // is split. The length is 32 for signing, the AES key and 16 for the IV, so 64 bytes with
        // a 16-byte key and 80 with a 32-byte one.
        EXPECT_EQ(k.signing + k.encrypting + k.iv, cliPSha256(t, secret, seed, 48 + aes)) << name;
    }
}

TEST(UaSecurity, EncryptedChunksDecryptAndVerifyWithTheOpensslCommandLine) {
    TempFolder t;
    // One policy with a 32-byte and one with a 16-byte AES key, so both ciphers chosen below are
    // run.
    for (const char* name : {"Basic256Sha256", "Aes128_Sha256_RsaOaep"}) {
        const SecurityPolicy& p = policy(name);
        TestClient c({}, 1, 1, 2, testSecurity());
        SecureClient s(c, p, SecurityMode::SignAndEncrypt);
        session(c, s, p);
        // A raw response chunk, before the test client undoes its security.
        c.unprotect = nullptr;
        // Sent by hand rather than through call(), which would consume the response; here its
        // bytes must stay in the channel's output.
        c.send(c.msgChunk([&] {
            std::string msg;
            Encoder e(msg);
            e.typeId(enc::ReadRequest);
            test::requestHeader(e, c.authToken, ++c.handle);
            return msg + readRequest("FT100.dev2.ch1.name");
        }()));
        // Copied before the output is cleared, so that nothing of this response is left for a
        // later take.
        std::string raw = c.channel->output();
        c.channel->output().clear();
        // F marks a final chunk, so the whole response is in this one and can be checked by
        // itself.
        ASSERT_EQ(raw.substr(0, 4), "MSGF");
        ASSERT_EQ(Decoder(raw.data() + 4, 4).u32(), raw.size());
        // The first 16 bytes stay in clear: type, size, channel id and token id, four bytes each.
        // What follows is ciphertext and must fill whole AES blocks.
        ASSERT_EQ((raw.size() - 16) % 16, 0u);

        // For the keys that the server sends with, the client's nonce is the secret and the
        // server's nonce the seed. Swapped, they would give the keys of the other direction.
        SymmetricKeys server = p.deriveKeys(s.clientNonce(), s.serverNonce());
        writeFile(t.path / "cipher", raw.substr(16));
        std::string aes = server.encrypting.size() == 16 ? "aes-128-cbc" : "aes-256-cbc";
        // -nopad is needed because the padding is OPC UA's own and lies before the signature.
        // openssl would otherwise look for its usual padding at the very end and fail.
        std::string plain =
            run("openssl enc -d -" + aes + " -nopad -K " + toHex(server.encrypting) + " -iv " +
                toHex(server.iv) + " -in " + (t.path / "cipher").string());
        ASSERT_EQ(plain.size(), raw.size() - 16);
        std::string signature = plain.substr(plain.size() - 32);
        // The signature covers the clear header and the plaintext up to the signature itself,
        // padding included. That means the chunk is signed first and encrypted afterwards.
        std::string signedPart = raw.substr(0, 16) + plain.substr(0, plain.size() - 32);
        EXPECT_EQ(cliHmac(t, server.signing, signedPart), signature) << name;
        // Padding: its size N in N + 1 bytes just before the signature.
        std::size_t n = static_cast<unsigned char>(plain[plain.size() - 33]);
        // A size of 16 or more would mean a whole block of needless padding. The bound also keeps
        // the loop below inside the plaintext.
        ASSERT_LT(n, 16u);
        // With N = 3 the loop checks four bytes, the size byte and the three before it, and each
        // must hold 3.
        for (std::size_t i = 0; i <= n; ++i)
            EXPECT_EQ(static_cast<unsigned char>(plain[plain.size() - 33 - i]), n) << name;
    }
}

TEST(UaSecurity, EveryPolicyAndModeAnswersInOneChunkAndInMany) {
    for (const auto& pair : allSecureEndpoints()) {
        TestClient c({}, 1, 1, 2, testSecurity());
        SecureClient s(c, *pair.policy, pair.mode);
        // The small receive buffer limits the server's chunks to 8192 bytes, so the 1000 results
        // requested below need several once each takes more than 8 bytes.
        session(c, s, *pair.policy, 8192);
        EXPECT_TRUE(readsGood(c)) << pair.policy->name() << " " << modeName(pair.mode);
        // A response larger than one chunk travels in several, each secured on its own.
        std::string many;
        Encoder e(many);
        e.f64(0);
        e.i32(kTsNeither);
        e.i32(1000);
        for (int i = 0; i < 1000; ++i) {
            e.nodeId(NodeId::string(1, "FT100.dev2.ch1.name"));
            e.u32(kAttrValue);
            e.nullString();
            e.u16(0);
            e.nullString();
        }
        // Emptied so that only the chunks of the next answer are counted.
        c.lastChunkSizes.clear();
        Message m = c.call(enc::ReadRequest, many);
        EXPECT_EQ(m.typeId(), enc::ReadResponse) << pair.policy->name();
        EXPECT_GT(c.lastChunkSizes.size(), 1u);
    }
}

TEST(UaSecurity, KeysOver2048BitsTakeTheExtraPaddingByte) {
    TempFolder t;
    // Makes a key and a self-signed certificate with the openssl command line and returns them as
    // a pair. The URI goes into the subject alternative name, where the server looks for the
    // client's ApplicationUri. openssl's progress output is dropped, while a failure still shows
    // through the exit status that run() checks.
    auto keyPair = [&](const char* name, const char* uri) {
        std::string key = (t.path / (std::string(name) + ".key")).string();
        std::string cert = (t.path / (std::string(name) + ".pem")).string();
        // A 3072-bit key makes RSA blocks of 384 bytes. Padding can then be longer than the 255
        // that one size byte can express, which is why a second byte is needed for keys over 2048
        // bits.
        run("openssl req -x509 -newkey rsa:3072 -nodes -keyout " + key + " -out " + cert +
            " -days 30 -subj /CN=" + name + " -addext subjectAltName=URI:" + uri + " 2>/dev/null");
        std::ifstream k(key), c(cert);
        std::string keyPem((std::istreambuf_iterator<char>(k)), {});
        std::string certPem((std::istreambuf_iterator<char>(c)), {});
        return std::make_pair(test::pemKey(keyPem.c_str()),
                              test::pemCertificateDer(certPem.c_str()));
    };
    auto [serverKey, serverCert] = keyPair("server", "urn:Orvex:Telvane");
    auto [clientKey, clientCert] = keyPair("client", "urn:telvane-test:client3072");
    ServerSecurity big = test::testServerSecurity();
    big.certificate = serverCert;
    big.privateKey = serverKey;
    // Trusts exactly the certificate made above, compared byte for byte. It is captured by
    // reference, so clientCert has to outlive every client that uses these settings.
    big.validateCertificate = [&](std::string_view der) {
        return der == clientCert ? kGood : kBadCertificateUntrusted;
    };
    for (const char* name : {"Basic256Sha256", "Aes256_Sha256_RsaPss"}) {
        TestClient c({}, 1, 1, 2, big);
        SecureClient s(c, policy(name), SecurityMode::SignAndEncrypt, clientCert, clientKey);
        ASSERT_TRUE(s.open()) << name;
        // createTestSession does not fit here, since it sends the built-in test certificate and
        // its URI. This request has to carry the generated certificate and the URI written into
        // it.
        Message m =
            c.call(enc::CreateSessionRequest,
                   c.createSessionBody("urn:telvane-test:client3072", randomBytes(32), clientCert));
        EXPECT_EQ(m.typeId(), enc::CreateSessionResponse) << name;
    }
}

TEST(UaSecurity, TamperedReplayedAndForeignChunksCloseTheChannel) {
    // spoil gets a finished chunk, already signed and perhaps encrypted, and returns a damaged
    // copy. Offset 30 lies in the message body, behind the 16-byte header and the 8-byte sequence
    // header; offset 40 lies in the second cipher block, and offset 12 is the low byte of the
    // token id.
    struct Case {
        const char* what;
        SecurityMode mode;
        StatusCode expected;
        std::function<std::string(std::string)> spoil;
    };
    std::string replay;
    const Case cases[] = {
        {"a byte flipped in a signed chunk", SecurityMode::Sign, kBadSecurityChecksFailed,
         [](std::string c) { return c[30] ^= 1, c; }},
        {"a byte flipped in an encrypted chunk", SecurityMode::SignAndEncrypt,
         kBadSecurityChecksFailed, [](std::string c) { return c[40] ^= 0x10, c; }},
        {"the signature cut off", SecurityMode::Sign, kBadSecurityChecksFailed,
         [](std::string c) {
             // The size field is rewritten to match the shorter chunk. Otherwise the server would
             // wait for the 32 missing bytes instead of checking a chunk without its signature.
             c.resize(c.size() - 32);
             std::uint32_t size = static_cast<std::uint32_t>(c.size());
             std::memcpy(&c[4], &size, 4);
             return c;
         }},
        {"a chunk under an unknown token", SecurityMode::SignAndEncrypt,
         kBadSecureChannelTokenUnknown, [](std::string c) { return c[12] ^= 0x55, c; }},
    };
    for (const auto& k : cases) {
        TestClient c({}, 1, 1, 2, testSecurity());
        const SecurityPolicy& p = policy("Aes256_Sha256_RsaPss");
        {
            // The block ends this SecureClient before the TestClient gets a new channel and
            // another SecureClient is attached to it.
            SecureClient s(c, p, k.mode);
            session(c, s, p);
            std::string msg;
            Encoder e(msg);
            e.typeId(enc::ReadRequest);
            test::requestHeader(e, c.authToken, ++c.handle);
            msg += readRequest("FT100.dev2.ch1.name");
            // msgChunk secures the message first and spoil alters it afterwards, so the damage is
            // not covered by the signature.
            c.send(k.spoil(c.msgChunk(msg)));
            Message err = c.one();
            EXPECT_EQ(err.type, "ERR") << k.what;
            EXPECT_EQ(err.errorCode(), k.expected) << k.what;
            EXPECT_TRUE(c.channel->closing()) << k.what;
        }
        // The server goes on serving a new channel.
        c.newChannel();
        // The same TestClient and server core are used again, so this shows that the failure
        // closed one channel and left the rest of the server working.
        SecureClient again(c, p, SecurityMode::SignAndEncrypt);
        session(c, again, p);
        EXPECT_TRUE(readsGood(c)) << k.what;
    }

    // A chunk sent again, signature and all.
    TestClient c({}, 1, 1, 2, testSecurity());
    const SecurityPolicy& p = policy("Basic256Sha256");
    SecureClient s(c, p, SecurityMode::SignAndEncrypt);
    session(c, s, p);
    std::string msg;
    Encoder e(msg);
    e.typeId(enc::ReadRequest);
    test::requestHeader(e, c.authToken, ++c.handle);
    msg += readRequest("FT100.dev2.ch1.name");
    // Kept so that the very same bytes can be sent twice. The second copy still decrypts and
    // verifies under the current keys, so only its sequence number gives it away.
    std::string chunk = c.msgChunk(msg);
    c.send(chunk);
    EXPECT_EQ(c.one().typeId(), enc::ReadResponse);
    c.send(chunk);
    Message err = c.one();
    EXPECT_EQ(err.type, "ERR");
    EXPECT_EQ(err.errorCode(), kBadSequenceNumberInvalid);
}

TEST(UaSecurity, OpenSecureChannelChecks) {
    const SecurityPolicy& p = policy("Basic256Sha256");
    {  // the receiver thumbprint names another certificate
        TestClient c({}, 1, 1, 2, testSecurity());
        SecureClient s(c, p, SecurityMode::Sign);
        // The hello has to come first on a connection; take() then removes the acknowledgement so
        // that one() below sees just the answer to the OPN.
        c.send(test::helloChunk());
        c.take();
        std::string chunk = s.openChunk(0);
        // The thumbprint is the last 20 bytes before the encrypted part.
        std::size_t at = 8 + 4 + 4 + p.uri().size() + 4 +
                         test::pemCertificateDer(test::kClientCertificatePem).size() + 4;
        // The offset adds up type and size (8), channel id (4), the policy URI and the certificate
        // each with a 4-byte length, and the thumbprint's own length (4). It therefore points at
        // the thumbprint's first byte, outside the encrypted part.
        chunk[at] ^= 1;
        c.send(chunk);
        EXPECT_EQ(c.one().errorCode(), kBadCertificateInvalid);
    }
    {  // a byte of the encrypted request flipped
        TestClient c({}, 1, 1, 2, testSecurity());
        SecureClient s(c, p, SecurityMode::Sign);
        c.send(test::helloChunk());
        c.take();
        std::string chunk = s.openChunk(0);
        // Seven bytes from the end lies in the last RSA block. The refusal carries the same
        // general code as a bad signature in a message chunk.
        chunk[chunk.size() - 7] ^= 1;
        c.send(chunk);
        EXPECT_EQ(c.one().errorCode(), kBadSecurityChecksFailed);
    }
    {  // an untrusted client: the server's own key pair stands in for a stranger's
        TestClient c({}, 1, 1, 2, testSecurity());
        // The stranger's certificate and key do belong together, so its signature is right and the
        // refusal has to come from the trust check.
        SecureClient s(c, p, SecurityMode::SignAndEncrypt,
                       test::pemCertificateDer(test::kServerCertificatePem),
                       test::pemKey(test::kServerKeyPem));
        EXPECT_FALSE(s.open());
        EXPECT_EQ(s.lastRefusal.errorCode(), kBadCertificateUntrusted);
    }
    {  // a pair that is not offered
        ServerSecurity only = test::testServerSecurity();
        // With a single pair on offer the two refusals can be told apart: a known policy in
        // another mode gives the mode error, a policy in no offered pair gives the policy error.
        only.endpoints = {{&p, SecurityMode::SignAndEncrypt}};
        TestClient c({}, 1, 1, 2, only);
        {
            SecureClient sign(c, p, SecurityMode::Sign);
            EXPECT_FALSE(sign.open());
            EXPECT_EQ(sign.lastRefusal.errorCode(), kBadSecurityModeRejected);
        }
        c.newChannel();
        {
            SecureClient pss(c, policy("Aes256_Sha256_RsaPss"), SecurityMode::SignAndEncrypt);
            EXPECT_FALSE(pss.open());
            EXPECT_EQ(pss.lastRefusal.errorCode(), kBadSecurityPolicyRejected);
        }
        // None serves discovery, but no session.
        c.newChannel();
        // The channel itself opens under None although that pair is not in the list; it is
        // CreateSession that is refused.
        c.open();
        EXPECT_EQ(c.createSession(), kBadSecurityPolicyRejected);
    }
}

TEST(UaSecurity, SessionSignaturesAndTheApplicationUri) {
    const SecurityPolicy& p = policy("Aes256_Sha256_RsaPss");
    TestClient c({}, 1, 1, 2, testSecurity());
    SecureClient s(c, p, SecurityMode::SignAndEncrypt);
    // Only the channel is opened here, because the test sends the session requests itself, wrong
    // ones first.
    ASSERT_TRUE(s.open());
    std::string cert = test::pemCertificateDer(test::kClientCertificatePem);
    // The URI in the request has to match the one in the client's certificate. A refusal at this
    // level leaves the channel open, so the following calls use the same one.
    EXPECT_EQ(createSession(c, "urn:telvane-test:other", cert, randomBytes(32)).serviceResult(),
              kBadCertificateUriInvalid);
    // Five bytes are too short for a client nonce; the 32 bytes of createTestSession are accepted.
    EXPECT_EQ(createSession(c, "urn:telvane-test:client", cert, "short").serviceResult(),
              kBadNonceInvalid);
    SessionStart start = createTestSession(c, p);
    ASSERT_EQ(start.status, kGood);
    // The refused activation does not use up the nonce: the next one signs over the same
    // start.serverNonce and succeeds.
    EXPECT_EQ(activate(c, p, start.serverNonce, anonymousToken(), "", false).serviceResult(),
              kBadApplicationSignatureInvalid);
    Message ok = activate(c, p, start.serverNonce, anonymousToken());
    ASSERT_EQ(ok.serviceResult(), kGood);
    EXPECT_TRUE(readsGood(c));
    // Every activation gives a fresh nonce; the old one no longer signs.
    std::string next = ok.payload().byteString();
    EXPECT_NE(next, start.serverNonce);
    EXPECT_EQ(activate(c, p, start.serverNonce, anonymousToken()).serviceResult(),
              kBadApplicationSignatureInvalid);
    EXPECT_EQ(activate(c, p, next, anonymousToken()).serviceResult(), kGood);
}

TEST(UaSecurity, UserNamesAnswerWrongPasswordsLate) {
    const SecurityPolicy& p = policy("Basic256Sha256");
    TestClient c({}, 1, 1, 2, testSecurity());
    SecureClient s(c, p, SecurityMode::Sign);
    ASSERT_TRUE(s.open());
    // Set before any login, because the refusal lines checked below name this address.
    c.channel->setPeerAddress("192.0.2.7");
    SessionStart start = createTestSession(c, p);
    const std::string& server = c.security->certificate;
    struct Case {
        std::string name, password;
    };
    // Log lines may come from the thread that checks passwords, so the list is guarded.
    std::mutex logLock;
    std::vector<std::string> logged;
    tlog::setSinkForTest([&](tlog::Level, const std::string& line) {
        std::lock_guard<std::mutex> guard(logLock);
        logged.push_back(line);
    });
    // A name that would forge a line and clear the terminal is logged escaped.
    const std::string forged = "mallory\n2027-01-01 00:00:00 warning: forged\x1b[2J\"";
    // "wonderland" is alice's password, so the second and third cases fail because of the name.
    // They get the same status as a wrong password, and the answer does not reveal which part was
    // wrong.
    for (const Case& k :
         {Case{"alice", "wrong"}, Case{"bob", "wonderland"}, Case{forged, "wonderland"}}) {
        // request() returns only what is answered at once, which must be nothing here. All three
        // attempts can use the same nonce, since a refused login does not spend it.
        auto now = c.request(enc::ActivateSessionRequest, [&] {
            std::string body =
                signatureData(std::string(p.signatureUri()),
                              p.asymmetricSign(test::pemKey(test::kClientKeyPem).get(),
                                               server + start.serverNonce));
            Encoder e(body);
            e.i32(0);
            e.i32(0);
            e.extensionObject(userNameToken(p, server, k.name, k.password, start.serverNonce));
            e.nullString();
            e.nullString();
            return body;
        }());
        EXPECT_TRUE(now.empty()) << "a refusal is not answered at once";
        // LoginThrottle's delays for one address run 500, 1000 and 2000 ms, so stepping the clock
        // by 3000 ms covers even the third refusal.
        auto late = c.advance(milliseconds(3000));
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].serviceResult(), kBadUserAccessDenied);
    }
    // The sink refers to this test's local mutex and list, so it has to be removed before they go
    // out of scope.
    tlog::setSinkForTest({});
    const auto refusedAs = [&](const std::string& shown) {
        // Whole lines are compared. A name logged with a real newline or escape character, or
        // without its quotes, would not match and the count would be 0.
        return std::count(logged.begin(), logged.end(),
                          "OPC UA: login refused for user " + shown + " from 192.0.2.7");
    };
    EXPECT_EQ(refusedAs("\"alice\""), 1);
    EXPECT_EQ(refusedAs(R"("mallory\n2027-01-01 00:00:00 warning: forged\x1b[2J\"")"), 1);
    // The password must carry the session's nonce.
    EXPECT_EQ(activate(c, p, start.serverNonce,
                       userNameToken(p, server, "alice", "wonderland", randomBytes(32)))
                  .serviceResult(),
              kBadIdentityTokenInvalid);
    // The same user and password with the session's own nonce succeed, so the refusal just before
    // was due to the nonce alone.
    Message ok = activate(c, p, start.serverNonce,
                          userNameToken(p, server, "alice", "wonderland", start.serverNonce));
    EXPECT_EQ(ok.serviceResult(), kGood);
    EXPECT_TRUE(readsGood(c));
}

TEST(UaSecurity, PasswordChecksHoldUpNoOtherRequestAndABacklogIsRefused) {
    // A password check that runs until the test lets it finish.
    struct Gate {
        // Guards both open and entered. The one condition variable serves both directions: the
        // check announces that it has begun, and the test announces that it may finish.
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int entered = 0;
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    // Shared with the callback, which holds its own reference, so the gate lives as long as any
    // copy of the settings that might still call it.
    auto gate = std::make_shared<Gate>();
    ServerSecurity security = test::testServerSecurity();
    security.checkPassword = [gate](std::string_view name, std::string_view password) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Counted before waiting, so the test can tell that a check has really begun and is now
        // blocked.
        ++gate->entered;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return name == "alice" && password == "wonderland";
    };
    const SecurityPolicy& p = policy("Basic256Sha256");
    TestClient c({}, 1, 1, 2, security);
    // Declared after the TestClient and so destroyed before it. If an ASSERT ends the test early,
    // the gate opens before the client and its server are torn down.
    struct Opener {
        Gate& gate;
        ~Opener() { gate.release(); }  // never leave the checking thread waiting
    } opener{*gate};
    // By default the client waits for logins to finish, which would block for ever while the gate
    // is shut.
    c.awaitLogins = false;
    SecureClient s(c, p, SecurityMode::SignAndEncrypt);
    session(c, s, p);
    // Two sessions share this channel. createTestSession overwrites c.authToken, so each token is
    // saved to switch between them later.
    const NodeId anonymous = c.authToken;
    SessionStart start = createTestSession(c, p);
    ASSERT_EQ(start.status, kGood);
    const NodeId alice = c.authToken;
    // Sends one right login for alice without waiting and returns whatever came back at once. Each
    // call carries the same nonce, which is what makes the later ones fail once the first has
    // succeeded.
    auto login = [&] {
        std::string body =
            signatureData(std::string(p.signatureUri()),
                          p.asymmetricSign(test::pemKey(test::kClientKeyPem).get(),
                                           c.security->certificate + start.serverNonce));
        Encoder e(body);
        e.i32(0);
        e.i32(0);
        e.extensionObject(
            userNameToken(p, c.security->certificate, "alice", "wonderland", start.serverNonce));
        e.nullString();
        e.nullString();
        return c.request(enc::ActivateSessionRequest, body);
    };
    EXPECT_TRUE(login().empty()) << "answered before the password was checked";
    {
        // Waits until the checking thread has taken the first login out of the queue. Without this
        // it might still count as waiting, and the loop below would reach the limit one login
        // early.
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered == 1; });
    }
    // Another session's reads go on while the check runs.
    c.authToken = anonymous;
    EXPECT_TRUE(readsGood(c));
    // Logins wait behind the one being checked up to a limit; beyond it they are refused.
    c.authToken = alice;
    for (std::size_t i = 0; i < PasswordChecks::kMaxWaiting; ++i)
        EXPECT_TRUE(login().empty()) << i;
    auto refused = login();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].serviceResult(), kBadTcpServerTooBusy);

    // The first login activates the session; the others carried its nonce, which is spent.
    gate->release();
    // Answers go out only here, once the checks are through: the one that was running and the
    // kMaxWaiting queued behind it. The login that was refused as too many has had its answer
    // already.
    c.core->finishPasswordChecks(c.now);
    auto answers = c.take();
    ASSERT_EQ(answers.size(), PasswordChecks::kMaxWaiting + 1);
    EXPECT_EQ(answers[0].typeId(), enc::ActivateSessionResponse);
    EXPECT_EQ(answers[0].serviceResult(), kGood);
    for (std::size_t i = 1; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].serviceResult(), kBadIdentityTokenInvalid) << i;
    // Still on alice's session: the failed logins after the first have not undone its activation.
    EXPECT_TRUE(readsGood(c));
}

TEST(UaSecurity, RenewalKeepsThePreviousKeysUntilTheClientUsesTheNewToken) {
    const SecurityPolicy& p = policy("Aes128_Sha256_RsaOaep");
    TestClient c({}, 1, 1, 2, testSecurity());
    SecureClient s(c, p, SecurityMode::SignAndEncrypt);
    session(c, s, p);
    ASSERT_TRUE(s.renew());
    // The SecureClient keeps the old token while the TestClient holds the new one. The test
    // switches tokenId and usePreviousKeys together, because the server picks the keys by the
    // token id in the chunk.
    std::uint32_t first = s.previousToken, second = c.tokenId;
    ASSERT_NE(first, second);
    // Still under the first token: taken, and answered under it.
    c.tokenId = first;
    s.usePreviousKeys = true;
    EXPECT_TRUE(readsGood(c));
    EXPECT_EQ(s.lastResponseToken, first);
    // The client moves to the new token; so does the server.
    c.tokenId = second;
    s.usePreviousKeys = false;
    EXPECT_TRUE(readsGood(c));
    EXPECT_EQ(s.lastResponseToken, second);
    // From then on the first token is gone.
    c.tokenId = first;
    s.usePreviousKeys = true;
    // The content does not matter, since the chunk is refused for its token id before any message
    // is decoded.
    c.send(c.msgChunk("anything"));
    EXPECT_EQ(c.one().errorCode(), kBadSecureChannelTokenUnknown);
}

namespace {

// The token ids of the MSG chunks the server has sent and the test client not yet taken.
std::vector<std::uint32_t> sentTokens(TestClient& c) {
    // Only looks at the output and leaves it in place, so it has to be called before take().
    std::vector<std::uint32_t> tokens;
    const std::string& out = c.channel->output();
    // Steps from chunk to chunk by the size at offset 4; the token id is at offset 12. Other
    // types, such as OPN, are stepped over. The subtraction is unsigned, so pos must not pass the
    // end, which holds as long as the output consists of whole chunks.
    for (std::size_t pos = 0; out.size() - pos >= 16;) {
        std::uint32_t size = Decoder(out.data() + pos + 4, 4).u32();
        if (out.compare(pos, 3, "MSG") == 0)
            tokens.push_back(Decoder(out.data() + pos + 12, 4).u32());
        pos += size;
    }
    return tokens;
}

// OPN Issue (0) or Renew (1) under None with a token lifetime; the token id it gave.
std::uint32_t openNone(TestClient& c, std::int32_t requestType, std::uint32_t lifetime) {
    // A renewal runs on a connection that has already said hello, so only the first request sends
    // one.
    if (requestType == 0)
        c.send(test::helloChunk());
    c.send(c.openChunk(requestType, lifetime));
    // For an Issue the acknowledgement of the hello comes first and is skipped. The OPN payload
    // begins with the protocol version, then the channel id and the token id, which are stored for
    // the chunks that follow.
    for (const Message& m : c.take()) {
        if (m.type != "OPN")
            continue;
        Decoder d = m.payload();
        d.u32();
        c.channelId = d.u32();
        return c.tokenId = d.u32();
    }
    // Zero means that no OPN answer came; callers assert that the result is not 0.
    return 0;
}

}  // namespace

TEST(UaSecurity, AnIdleChannelMovesToTheRenewedTokenWhenTheOldOneRunsOut) {
    // A client that renews at 75 % of a 10 s lifetime and then only waits for keep-alives: the
    // server goes on under the first token until it runs out at 10 s, then under the second;
    // a chunk under the first token is still taken during its grace (to 12.5 s), not after.
    struct Case {
        const char* policy;
        SecurityMode mode;
    };
    for (const Case& k :
         {Case{"None", SecurityMode::None}, Case{"Basic256Sha256", SecurityMode::SignAndEncrypt},
          Case{"Aes256_Sha256_RsaPss", SecurityMode::Sign}}) {
        SCOPED_TRACE(k.policy);
        const SecurityPolicy& p = policy(k.policy);
        TestClient c({}, 1, 1, 2, testSecurity());
        std::optional<SecureClient> s;
        // Taken before the channel opens, so the times below count from the issue of the first
        // token. The clock is the test's own and moves only when the test moves it.
        const auto start = c.now;
        if (p.isNone()) {
            ASSERT_NE(openNone(c, 0, 10000), 0u);
            ASSERT_EQ(c.createSession(), kGood);
            ASSERT_EQ(c.activate(), kGood);
        } else {
            s.emplace(c, p, k.mode);
            ASSERT_TRUE(s->open(10000));
            ASSERT_EQ(s->session(), kGood);
        }
        const std::uint32_t first = c.tokenId;
        std::string subscription;
        Encoder e(subscription);
        // A publishing interval of 1000 ms and a keep-alive count of 2 make an idle subscription
        // send something about every two seconds, which gives the server a reason to talk without
        // being asked.
        e.f64(1000);  // publishing interval
        e.u32(60);    // lifetime count
        e.u32(2);     // keep-alive count
        e.u32(0);
        e.boolean(true);
        e.byte(0);
        ASSERT_EQ(c.call(enc::CreateSubscriptionRequest, subscription).typeId(),
                  enc::CreateSubscriptionResponse);
        std::string publish;
        Encoder(publish).i32(0);
        // Each keep-alive uses up one waiting Publish request. At about one in two seconds, ten
        // last beyond the 12.6 s that the test runs, so the client need not send anything in
        // between.
        for (int i = 0; i < 10; ++i)
            c.request(enc::PublishRequest, publish);

        // What the server sends meanwhile, and when.
        std::vector<std::pair<milliseconds, std::uint32_t>> sent;
        // Moves the clock in steps of 10 ms, so a chunk is recorded at most one step late. The
        // tokens have to be read before take() empties the output. The loop also ends if the
        // channel closes, which the caller checks.
        auto waitUntil = [&](milliseconds at) {
            while (c.now < start + at && !c.channel->closing()) {
                c.now += milliseconds(10);
                c.channel->checkTimers(c.now);
                c.core->tick(c.now);
                for (std::uint32_t token : sentTokens(c))
                    sent.emplace_back(std::chrono::duration_cast<milliseconds>(c.now - start),
                                      token);
                c.take();
            }
        };
        waitUntil(milliseconds(7500));
        if (p.isNone())
            ASSERT_NE(openNone(c, 1, 10000), 0u);
        else
            ASSERT_TRUE(s->renew(10000));
        const std::uint32_t second = c.tokenId;
        ASSERT_NE(first, second);
        // Whatever was sent before the renewal went out under the only token there was, so it
        // proves nothing here.
        sent.clear();
        waitUntil(milliseconds(11000));
        ASSERT_FALSE(c.channel->closing());
        int before = 0, after = 0;
        for (const auto& [when, token] : sent) {
            // The step at exactly 10000 ms still belongs to the first token; from 10010 ms on the
            // second is expected.
            EXPECT_EQ(token, when <= milliseconds(10000) ? first : second) << when.count();
            (when <= milliseconds(10000) ? before : after) += 1;
        }
        // Without these two counts the loop would also pass if nothing had been sent on one side
        // of the change.
        EXPECT_GT(before, 0);
        EXPECT_GT(after, 0);

        // Within the grace a chunk under the first token is taken; it moves nothing back.
        c.tokenId = first;
        if (s)
            s->usePreviousKeys = true;
        EXPECT_TRUE(readsGood(c));
        // Under None there is no SecureClient to record the token of the last response, so this is
        // checked for the secured cases only.
        if (s) {
            EXPECT_EQ(s->lastResponseToken, second);
        }
        // The grace is a quarter of the lifetime: 10 s and 2.5 s make 12.5 s, and the test goes
        // 100 ms beyond. c.tokenId still holds the first token.
        waitUntil(milliseconds(12600));
        c.send(c.msgChunk("anything"));
        Message refused = c.one();
        EXPECT_EQ(refused.type, "ERR");
        EXPECT_EQ(refused.errorCode(), kBadSecureChannelTokenUnknown);
    }
}

TEST(UaSecurity, ASessionMovedToAnotherChannelKeepsItsUser) {
    ServerSecurity security = test::testServerSecurity();
    // Both users have a right password, so bob's refusal below comes from the change of identity
    // and not from his login.
    security.checkPassword = [](std::string_view name, std::string_view password) {
        return (name == "alice" && password == "wonderland") ||
               (name == "bob" && password == "builder");
    };
    const SecurityPolicy& p = policy("Basic256Sha256");
    const std::string& server = security.certificate;
    TestClient c({}, 1, 1, 2, security);
    // Optional so that the first channel's client can be ended before the second channel gets its
    // own.
    std::optional<SecureClient> s;
    s.emplace(c, p, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(s->open());
    SessionStart start = createTestSession(c, p);
    ASSERT_EQ(start.status, kGood);
    Message ok = activate(c, p, start.serverNonce,
                          userNameToken(p, server, "alice", "wonderland", start.serverNonce));
    ASSERT_EQ(ok.serviceResult(), kGood);
    std::string nonce = ok.payload().byteString();
    const NodeId alice = c.authToken;

    // A second process with the same application certificate takes the session to a channel
    // of its own, under another identity: refused, and the session stays where it was.
    s.reset();
    c.newChannel();
    s.emplace(c, p, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(s->open());
    // The authentication token names alice's session, which was created on the first channel.
    c.authToken = alice;
    // All three tokens are made with the one current nonce. That works because the refusals do not
    // spend it, and alice's own move afterwards still uses it.
    const std::pair<const char*, ExtensionObject> others[] = {
        {"anonymous", anonymousToken()},
        {"bob", userNameToken(p, server, "bob", "builder", nonce)},
        {"alice by certificate",
         [&] {
             std::string body;
             Encoder e(body);
             e.string("certificate");
             e.byteString(test::pemCertificateDer(test::kClientCertificatePem));
             return ExtensionObject{NodeId(0, enc::X509IdentityToken), 1, body};
         }()},
    };
    for (const auto& [who, token] : others) {
        // The user signature is needed for the certificate token, which has to prove possession of
        // the key. It covers the same data as the application's signature and is sent with the
        // other two tokens as well.
        Message refused = activate(
            c, p, nonce, token,
            signatureData(
                std::string(p.signatureUri()),
                p.asymmetricSign(test::pemKey(test::kClientKeyPem).get(), server + nonce)));
        EXPECT_EQ(refused.serviceResult(), kBadIdentityChangeNotSupported) << who;
        // The session is still bound to its first channel, so a request for it on this one is
        // refused.
        EXPECT_EQ(c.call(enc::ReadRequest, readRequest("FT100.dev2.ch1.name")).serviceResult(),
                  kBadSecureChannelIdInvalid)
            << who;
    }
    // The same user moves it.
    ok = activate(c, p, nonce, userNameToken(p, server, "alice", "wonderland", nonce));
    ASSERT_EQ(ok.serviceResult(), kGood);
    EXPECT_TRUE(readsGood(c));
    // On its own channel a session may change its user.
    nonce = ok.payload().byteString();
    ok = activate(c, p, nonce, userNameToken(p, server, "bob", "builder", nonce));
    ASSERT_EQ(ok.serviceResult(), kGood);
    EXPECT_TRUE(readsGood(c));
    nonce = ok.payload().byteString();
    EXPECT_EQ(activate(c, p, nonce, anonymousToken()).serviceResult(), kGood);
    EXPECT_TRUE(readsGood(c));
}

TEST(UaSecurity, LoginDelayGrowsPerAddress) {
    // The time is passed in, so the test needs no waiting.
    LoginThrottle t;
    auto now = LoginThrottle::Clock::now();
    // The delay starts at 500 ms and doubles with each failure from the same address; another
    // address starts afresh.
    EXPECT_EQ(t.failed("a", now), milliseconds(500));
    EXPECT_EQ(t.failed("a", now), milliseconds(1000));
    EXPECT_EQ(t.failed("a", now), milliseconds(2000));
    EXPECT_EQ(t.failed("b", now), milliseconds(500));
    // Doubling reaches 32000 ms at the seventh failure, which the cap brings down to 30000. This
    // loop makes it thirteen for "a", so the next one lies far beyond the cap.
    for (int i = 0; i < 10; ++i)
        t.failed("a", now);
    EXPECT_EQ(t.failed("a", now), milliseconds(30000));
    t.succeeded("a");
    EXPECT_EQ(t.failed("a", now), milliseconds(500));
    // "b" has failed once before, so its second failure would cost 1000 ms. After eleven minutes
    // the earlier one is forgotten.
    EXPECT_EQ(t.failed("b", now + std::chrono::minutes(11)), milliseconds(500));
}

TEST(UaSecurity, UsersFileHoldsSaltedHashes) {
    TempFolder t;
    std::string alice = hashPassword("wonderland");
    // rfind with position 0 tests for a prefix; $y$ marks a yescrypt hash.
    EXPECT_EQ(alice.rfind("$y$", 0), 0u);
    EXPECT_NE(alice, hashPassword("wonderland"));  // a fresh salt each time
    // Next to alice's plain entry the file has a comment, a further field after bob's hash, a line
    // without a colon and a user without a hash. The odd lines must not keep the good ones from
    // being read.
    writeFile(t.path / "users", "# users\nalice:" + alice + "\nbob:" + hashPassword("builder") +
                                    ":extra\nbroken\ncarol:\n");
    UserFile users((t.path / "users").string());
    EXPECT_TRUE(users.check("alice", "wonderland"));
    EXPECT_TRUE(users.check("bob", "builder"));
    EXPECT_FALSE(users.check("alice", "builder"));
    // The length of 12 is given because the string has a NUL after "wonderland", where a C string
    // would end. The password must be compared whole and not cut at the NUL.
    EXPECT_FALSE(users.check("alice", std::string("wonderland\0x", 12)));
    EXPECT_FALSE(users.check("nobody", "wonderland"));
    // An entry without a hash lets nobody in, not even with an empty password.
    EXPECT_FALSE(users.check("carol", ""));
    EXPECT_FALSE(users.check("", ""));
    // With no users file every login is refused, and constructing the object does not fail.
    EXPECT_FALSE(UserFile((t.path / "missing").string()).check("alice", "wonderland"));
}

TEST(UaSecurity, PkiFolderCreatesTheCertificateAndTrustsWhatIsMovedIn) {
    TempFolder t;
    Pki pki((t.path / "pki").string());
    std::string error;
    ASSERT_TRUE(pki.loadOrCreateOwn("urn:Orvex:Telvane",
                                    {"plant-host", "localhost", "192.0.2.7", "2001:db8::7"}, error))
        << error;
    for (const char* f : {"own/certs", "own/private", "trusted/certs", "trusted/crl",
                          "issuers/certs", "issuers/crl", "rejected/certs"})
        EXPECT_TRUE(fs::is_directory(t.path / "pki" / f)) << f;
    struct stat st {};
    // The private key may be readable and writable by its owner only.
    ASSERT_EQ(stat((t.path / "pki/own/private/telvane.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    X509Ptr cert = parseCertificate(pki.certificate());
    ASSERT_TRUE(cert);
    EXPECT_EQ(certificateUri(cert.get()), "urn:Orvex:Telvane");
    EXPECT_EQ(EVP_PKEY_get_bits(publicKeyOf(cert.get()).get()), 2048);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    std::string text = run("openssl x509 -inform DER -noout -text -in " +
                           (t.path / "pki/own/certs/telvane.der").string());
    // These are spelled as openssl prints them, which is why the IPv6 address given as 2001:db8::7
    // is looked for in capitals and without the shortening.
    for (const char* want :
         {"DNS:plant-host", "DNS:localhost", "IP Address:192.0.2.7",
          "IP Address:2001:DB8:0:0:0:0:0:7", "Digital Signature", "Key Encipherment",
          "Data Encipherment", "Non Repudiation", "TLS Web Server"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    // A second start loads the same certificate, even when it is dialled by a name the
    // certificate lacks (an address got later): clients that trust it go on doing so.
    Pki again((t.path / "pki").string());
    ASSERT_TRUE(again.loadOrCreateOwn("urn:Orvex:Telvane", {"plant-host", "198.51.100.4"}, error));
    EXPECT_EQ(again.certificate(), pki.certificate());

    std::string client = test::pemCertificateDer(test::kClientCertificatePem);
    // Validating an unknown certificate also files it under rejected/certs, named after its SHA-1
    // thumbprint in hex, so that an administrator can find it.
    EXPECT_EQ(pki.validate(client), kBadCertificateUntrusted);
    fs::path rejected = t.path / "pki/rejected/certs" / (toHex(sha1(client)) + ".der");
    ASSERT_TRUE(fs::exists(rejected));
    // Moving the file is all it takes to trust the client. The name in the trusted folder is free,
    // and the same Pki object accepts the certificate on the next call without being loaded again.
    fs::rename(rejected, t.path / "pki/trusted/certs/client.der");
    EXPECT_EQ(pki.validate(client), kGood);
    // Bytes that do not parse as a certificate are reported as invalid and not as untrusted.
    EXPECT_EQ(pki.validate("not a certificate"), kBadCertificateInvalid);
}

TEST(UaSecurity, SettingsPickThePairs) {
    std::vector<EndpointSecurity> out;
    std::string error;
    // The list takes entries with or without a space after the comma and keeps their order, which
    // the checks by index rely on.
    ASSERT_TRUE(
        parseEndpointList("Basic256Sha256:Sign, Aes256_Sha256_RsaPss:SignAndEncrypt,"
                          "None:None",
                          out, error));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].policy->name(), "Basic256Sha256");
    EXPECT_EQ(out[1].mode, SecurityMode::SignAndEncrypt);
    EXPECT_TRUE(out[2].policy->isNone());
    // Refused are an entry without a mode, a real policy with mode None, None with a real mode and
    // an unknown policy name. None goes only with None.
    for (const char* bad :
         {"Basic256Sha256", "Basic256Sha256:None", "None:Sign", "Basic128:Sign", ""})
        EXPECT_FALSE(parseEndpointList(bad, out, error)) << bad;
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.3.0.1"));
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(isLoopbackHost("192.168.1.2"));
}
