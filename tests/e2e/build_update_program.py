"""Builds the program for the update scenarios: the program suite's test
settings with an update public key whose secret key the tests hold, once as
the running version and once as the newer release, which is packaged and
signed the way a release is shipped (scripts/package).

    build_update_program.py <source-dir> <build-dir> <network> <port> <c++> <cc>

In <build-dir>/e2e-update-program it writes:
  keys/update.pub, keys/update.key   the key pair (no password; test builds only)
  current/quorvantel-desktop         the program at the running version
  release/                           what scripts/package made of the newer
                                     build: the archive, its .minisig and its
                                     .manifest.json, whose archive URL is on the
                                     test server's app address
  http-endpoint/quorvantel-desktop   the running version with an update
                                     endpoint that is not https, which start-up
                                     refuses

Both versions come from one build tree (only the settings differ, so going
from one to the other recompiles the settings alone)."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile

import build_program

# The running version is the shipped settings' own; the release is newer.
NEWER = "2026.47.0"
RELEASE_PATH = "/releases"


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
    current_version = settings["product_version"]
    if current_version == NEWER:
        sys.exit(f"the shipped version is already {NEWER}; raise NEWER here and in test_updates.py")
    tree = os.path.join(root, "tree", "app", "quorvantel-desktop")

    # The running version, kept beside the tree.
    build_program.build_tree(source, root, settings, cxx, cc)
    current = os.path.join(root, "current")
    os.makedirs(current, exist_ok=True)
    shutil.copy2(tree, os.path.join(current, "quorvantel-desktop"))

    # The newer release, as scripts/package ships it.
    settings["product_version"] = NEWER
    build_program.build_tree(source, root, settings, cxx, cc)
    release = os.path.join(root, "release")
    shutil.rmtree(release, ignore_errors=True)
    package = os.path.join(source, "scripts", "package")
    # This build trusts the test server's certificates: packaging refuses it
    # unless told that it is a test build.
    refused = subprocess.run([package, "--build-dir", os.path.join(root, "tree"), "--out", release],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if refused.returncode != 2 or "trusts test certificates" not in refused.stderr or os.path.exists(release):
        sys.exit(f"scripts/package packaged a test build without --test-build: {refused.returncode} {refused.stderr}")
    # Nor does a plain install lay it out.
    with tempfile.TemporaryDirectory() as destdir:
        env = dict(os.environ, DESTDIR=destdir)
        env.pop("QUORVANTEL_INSTALL_TEST_BUILD", None)
        installed = subprocess.run(["cmake", "--install", os.path.join(root, "tree"), "--prefix", "/usr"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        laid_out = [os.path.join(d, f) for d, _, files in os.walk(destdir) for f in files]
        if installed.returncode == 0 or "trusts test certificates" not in installed.stderr or laid_out:
            sys.exit(f"cmake --install installed a test build: {installed.returncode} {installed.stderr} {laid_out}")
    name = f"Quorvantel-{NEWER}-linux-x86_64.tar.gz"
    url = f"https://{network}.2:{port}{RELEASE_PATH}/{name}"
    subprocess.run([package, "--build-dir", os.path.join(root, "tree"),
                    "--test-build", "--version", NEWER, "--sign", secret, "--url", url, "--out", release],
                   check=True, stdin=subprocess.DEVNULL)
    for made in (name, name + ".minisig", name + ".manifest.json"):
        if not os.path.isfile(os.path.join(release, made)):
            sys.exit(f"scripts/package made no {made}")

    # The running version again, its endpoint on plain http.
    settings["product_version"] = current_version
    endpoint = settings["plugins"]["updater"]["endpoints"][0]
    settings["plugins"]["updater"]["endpoints"] = ["http://" + endpoint.split("://", 1)[1]]
    build_program.build_tree(source, root, settings, cxx, cc)
    http_endpoint = os.path.join(root, "http-endpoint")
    os.makedirs(http_endpoint, exist_ok=True)
    shutil.copy2(tree, os.path.join(http_endpoint, "quorvantel-desktop"))


if __name__ == "__main__":
    main()
