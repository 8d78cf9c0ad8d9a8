"""A per-run test CA and one server certificate it signs, for the fakes that serve TLS."""
import os
import subprocess
import sys


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(folder, common_name, alt_names):
    """Writes ca.pem (the bundle a client trusts), server.pem and server.key into `folder` for
    `common_name` with `alt_names` (such as "IP:127.0.0.1" or "DNS:example.com"); returns the
    server's certificate and key paths."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    # P-256 keys: an RSA key takes a tenth of a second or more to make, and each start makes two.
    curve = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    _openssl("req", "-x509", *curve, "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
             "-subj", "/CN=rovedizi test CA")
    _openssl("req", *curve, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + common_name)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(alt_names) + "\nbasicConstraints=CA:FALSE\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


if __name__ == "__main__":
    # test_certificates.py FOLDER COMMON_NAME ALT_NAME...: for the tests that are not Python.
    make_certificates(sys.argv[1], sys.argv[2], sys.argv[3:])
