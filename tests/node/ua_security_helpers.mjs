// Certificates for the security tests, made by the OpenSSL command line: a test CA (through
// `openssl ca`, so that start and end dates and revocation lists can be chosen), client
// application certificates issued by it or self-signed, and node-opcua clients that present
// them. Everything lives in one temporary folder per test file.
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";
import { OPCUAClient } from "./ua_helpers.mjs";

const extensions = `
[ca]
default_ca = test
[test]
dir = $ENV::CA_DIR
database = $dir/index.txt
new_certs_dir = $dir/issued
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = any
unique_subject = no
[any]
commonName = supplied
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment
extendedKeyUsage = clientAuth,serverAuth
subjectAltName = $ENV::SAN
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
`;

export class TestPki {
    constructor() {
        this.folder = mkdtempSync(path.join(tmpdir(), "telvane-sec-"));
        this.ca = path.join(this.folder, "ca");
        mkdirSync(path.join(this.ca, "issued"), { recursive: true });
        writeFileSync(path.join(this.ca, "index.txt"), "");
        writeFileSync(path.join(this.ca, "serial"), "1000\n");
        writeFileSync(path.join(this.ca, "crlnumber"), "1000\n");
        this.config = path.join(this.ca, "openssl.cnf");
        writeFileSync(this.config, extensions);
        this.openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            path.join(this.ca, "ca.key"), "-out", path.join(this.ca, "ca.pem"), "-days", "3650",
            "-subj", "/CN=Telvane test CA", "-config", this.config, "-extensions", "ca_ext"]);
        this.serverPki = path.join(this.folder, "server-pki");
    }

    openssl(args, san = "URI:urn:none") {
        // node-opcua may have set OPENSSL_CONF for its own use; the system's default serves here.
        const { OPENSSL_CONF, ...env } = process.env;
        return execFileSync("openssl", args, {
            env: { ...env, CA_DIR: this.ca, SAN: san }, stdio: ["ignore", "pipe", "pipe"] });
    }

    // A client certificate: issued by the CA unless `selfSigned`; `start`/`end` as
    // YYYYMMDDHHMMSSZ for certificates outside their validity.
    client(name, { uri = `urn:telvane-test:${name}`, selfSigned = false, start, end, bits = 2048 } = {}) {
        const key = path.join(this.folder, `${name}.key`);
        const cert = path.join(this.folder, `${name}.pem`);
        const san = `URI:${uri},DNS:localhost`;
        if (selfSigned) {
            this.openssl(["req", "-x509", "-newkey", `rsa:${bits}`, "-nodes", "-keyout", key, "-out",
                cert, "-days", "365", "-subj", `/CN=${name}`, "-config", this.config,
                "-extensions", "client"], san);
        } else {
            const csr = path.join(this.folder, `${name}.csr`);
            this.openssl(["req", "-new", "-newkey", `rsa:${bits}`, "-nodes", "-keyout", key, "-out",
                csr, "-subj", `/CN=${name}`], san);
            const dates = start ? ["-startdate", start, "-enddate", end] : [];
            this.openssl(["ca", "-batch", "-notext", "-config", this.config, "-extensions",
                "client", "-in", csr, "-out", cert, ...dates], san);
        }
        return { name, key, cert, uri };
    }

    // Revokes a CA-issued certificate and writes the CA's revocation list to `crlFile`.
    revoke(certificate, crlFile) {
        this.openssl(["ca", "-config", this.config, "-revoke", certificate.cert]);
        this.openssl(["ca", "-config", this.config, "-gencrl", "-out", crlFile]);
    }

    remove() { rmSync(this.folder, { recursive: true, force: true }); }
}

// A client presenting `certificate` under the given policy and mode; it accepts any server
// certificate (its own PKI folder lives in the test folder).
export function secureClient(pki, certificate, securityPolicy, securityMode, options = {}) {
    const clientCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki.folder, "client-pki"), automaticallyAcceptUnknownCertificate: true });
    return OPCUAClient.create({
        applicationName: "telvane-security-test", applicationUri: certificate.uri,
        certificateFile: certificate.cert, privateKeyFile: certificate.key,
        clientCertificateManager, securityMode, securityPolicy, endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, ...options,
    });
}
