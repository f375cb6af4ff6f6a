"""Builds the program a second time for the update scenarios: the program
suite's test settings, with an update public key whose secret key the tests
hold, in a build tree of its own.

    build_update_program.py <source-dir> <build-dir> <network> <port> <c++> <cc>

Writes the key pair to <build-dir>/e2e-update-program/keys (update.pub,
update.key, no password; test builds only) and builds
<build-dir>/e2e-update-program/tree/app/quorvantel-desktop."""

import base64
import os
import subprocess
import sys

import build_program


def main():
    source, build, network, port, cxx, cc = sys.argv[1:7]
    root = os.path.join(build, "e2e-update-program")
    keys = os.path.join(root, "keys")
    os.makedirs(keys, exist_ok=True)
    public, secret = os.path.join(keys, "update.pub"), os.path.join(keys, "update.key")
    if not (os.path.exists(public) and os.path.exists(secret)):
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL)
    # The same trust file as the program suite: each test writes it.
    trust = os.path.join(build, "e2e-program", "tls", "trust.pem")
    os.makedirs(os.path.dirname(trust), exist_ok=True)
    settings = build_program.test_settings(source, network, port, trust)
    with open(public, "rb") as f:
        settings["plugins"]["updater"]["pubkey"] = base64.b64encode(f.read()).decode()
    build_program.build_tree(source, root, settings, cxx, cc)

if __name__ == "__main__":
    main()
