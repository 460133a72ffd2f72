#!/usr/bin/env python3
"""Key material for one demo run, and the console's stored passwords encrypted with it.

Usage: keys.py ETC_DIR NAME=PLAIN...

Writes ETC_DIR/.cc (the installation key file) and ETC_DIR/.env (the mask and the
wrapped keys), and prints one line NAME=<encrypted text> per argument, in the form
the console keeps in its database. Fresh random values every run.
"""
import base64
import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "crypt"))
import make_vectors as mv  # noqa: E402  (the encryption side of the key hierarchy)

ITERATIONS = 10000  # the key derivation's default
KDF = "sha256"


def main():
    etc, pairs = sys.argv[1], sys.argv[2:]
    rng = random.SystemRandom()
    mask = mv.printable(rng, 32)
    s0 = mv.printable(rng, 32)
    key_file = base64.b64encode(os.urandom(24)) + b"\n"
    salt = key_file.decode().strip(" ").strip("\n").encode()
    derived = hashlib.pbkdf2_hmac(mv.kdf_digest(KDF), mv.unmask(s0.encode(), mask.encode()), salt, ITERATIONS, 32)
    kek, dek = os.urandom(32), os.urandom(32)
    wrapped_kek = base64.b64encode(mv.aes_ofb(mv.cut(derived), kek)).decode()
    wrapped_dek = base64.b64encode(mv.aes_ofb(mv.cut(kek), dek)).decode()

    def private(name, data):
        fd = os.open(os.path.join(etc, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)

    def env_line(name, value):
        # Double-quoted with escapes: a bare value that starts with a quote would be
        # read as a quoted one, and a backslash before "n" as a line feed.
        return '%s="%s"\n' % (name, value.replace("\\", "\\\\").replace('"', '\\"'))

    private(".cc", key_file)
    private(".env", ("# demo secrets, generated for this run\n" + env_line("S_MASK", mask) + env_line("S_MATERIAL0", s0)
                     + env_line("AES_DEK", wrapped_dek) + env_line("KEK_KEY", wrapped_kek)
                     + env_line("DATABASE_PROD_PWD", os.environ.get("DEMO_DB_PASSWORD", ""))).encode())
    for pair in pairs:
        name, plain = pair.split("=", 1)
        print(f"{name}={mv.encrypt_password(rng, mv.cut(dek), plain.encode(), 'sha256', 5)}")


if __name__ == "__main__":
    main()
