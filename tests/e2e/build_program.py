"""Builds the program for the end-to-end suite: the same sources, compiled
with a test settings file whose hosts are loopback addresses of the test
server, in a build tree of its own.

    build_program.py <source-dir> <build-dir> <network> <port> <c++> <cc>

Writes <build-dir>/e2e-program/settings/settings.json and builds
<build-dir>/e2e-program/tree/app/quorvantel-desktop. The certificate file that
the settings name is written by each test (a fresh CA per run) before it
starts the program; only a build whose settings name it trusts it."""

import json
import os
import subprocess
import sys


def test_settings(source, network, port, trust_file=None):
    app_dir = os.path.join(source, "app")
    with open(os.path.join(app_dir, "settings.json")) as f:
        s = json.load(f)
    origin = f"https://{network}.2:{port}"
    s["app_origin"] = origin
    s["hosts"] = {
        "app": f"{network}.2",
        "google_accounts": f"{network}.3",
        "sign_in_provider": f"{network}.4",
        "apple_id": f"{network}.5",
        "stripe_checkout": f"{network}.6",
        "stripe_billing": f"{network}.7",
    }
    # Paths in the settings are relative to the settings file's folder,
    # which is not app/ any more.
    if isinstance(s.get("frontend_dir"), str):
        s["frontend_dir"] = os.path.normpath(os.path.join(app_dir, s["frontend_dir"]))
    if isinstance(s.get("bundle_icons"), list):
        s["bundle_icons"] = [os.path.normpath(os.path.join(app_dir, p)) for p in s["bundle_icons"]]
    updater = s.get("plugins", {}).get("updater")
    if isinstance(updater, dict):
        # Never the real update server: the test server answers here.
        updater["endpoints"] = [f"{origin}/download/mac/latest.json"]
    if trust_file:
        # Test builds only: the test server's certificates; build_tree turns
        # on QUORVANTEL_TEST_TRUST for them (see app/CMakeLists.txt).
        s["tls_trust_file_for_testing"] = trust_file
    return s


def build_tree(source, root, settings, cxx, cc):
    """Writes `settings` to <root>/settings/settings.json (only when it
    changed, so the tree is not reconfigured needlessly) and builds the
    program with it in <root>/tree."""
    settings_dir = os.path.join(root, "settings")
    os.makedirs(settings_dir, exist_ok=True)
    settings_file = os.path.join(settings_dir, "settings.json")
    text = json.dumps(settings, indent=2) + "\n"
    old = open(settings_file).read() if os.path.exists(settings_file) else None
    if old != text:
        with open(settings_file, "w") as f:
            f.write(text)
    tree = os.path.join(root, "tree")
    # The suite's own build tree decides the instrumentation (the sanitize
    # tree passes its ASan/UBSan flags here), so the program under test is
    # compiled like the tests that drive it. Always passed, so that a changed
    # value reconfigures the tree.
    flags = [f"-D{name}={os.environ.get(var, '')}" for name, var in (
        ("CMAKE_CXX_FLAGS", "QV_E2E_CXX_FLAGS"), ("CMAKE_C_FLAGS", "QV_E2E_C_FLAGS"),
        ("CMAKE_EXE_LINKER_FLAGS", "QV_E2E_LINKER_FLAGS"))]
    # Settings that name test certificates need the test-only option (see
    # app/CMakeLists.txt).
    trust = "ON" if "tls_trust_file_for_testing" in settings else "OFF"
    subprocess.run(["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    f"-DCMAKE_CXX_COMPILER={cxx}", f"-DCMAKE_C_COMPILER={cc}",
                    f"-DQUORVANTEL_SETTINGS={settings_file}", f"-DQUORVANTEL_TEST_TRUST={trust}",
                    "-DQUORVANTEL_TESTS=OFF", *flags],
                   check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("QV_E2E_JOBS", "4")
    subprocess.run(["cmake", "--build", tree, "--target", "quorvantel-desktop", "-j", jobs], check=True)


def main():
    source, build, network, port, cxx, cc = sys.argv[1:7]
    root = os.path.join(build, "e2e-program")
    trust = os.path.join(root, "tls", "trust.pem")
    os.makedirs(os.path.dirname(trust), exist_ok=True)
    build_tree(source, root, test_settings(source, network, port, trust), cxx, cc)


if __name__ == "__main__":
    main()
