// The texts of the update client's errors, in a file of their own so that the
// administrator step's installer, which reports them, links no network code.
#include "shell/updater.h"

namespace shell::updater {

// Every text is a string literal, so the returned view stays valid for the whole run and the
// caller need not copy it.
std::string_view to_string(UpdateError error) {
  // The switch has no default label, so the compiler's switch warnings report any enumerator that
  // is added without a case here.
  switch (error) {
    // No two enumerators share a text, so each text names exactly one error.
    case UpdateError::NoEndpoint: return "no update endpoint is configured";
    case UpdateError::InvalidEndpoint: return "an update endpoint is not a URL";
    case UpdateError::InsecureEndpoint: return "an update endpoint does not use https";
    case UpdateError::ExecutableUnknown: return "the executable's path is unknown";
    // Network stands for any http outcome other than an answer or an oversized body: no
    // connection, a refused redirect, a failed read or a cancel by the watchdog.
    case UpdateError::Network: return "the server could not be reached";
    case UpdateError::HttpStatus: return "the server answered with an error status";
    case UpdateError::NotJson: return "the release manifest is not JSON";
    case UpdateError::BadManifest: return "the release manifest is not valid";
    case UpdateError::NoPlatformEntry: return "the release has no archive for this platform";
    case UpdateError::NoReleaseFound: return "no release was found";
    case UpdateError::BadPublicKey: return "the update public key is not valid";
    case UpdateError::BadSignature: return "the signature is not valid";
    case UpdateError::KeyIdMismatch: return "the archive was signed with another key";
    case UpdateError::SignatureInvalid: return "the archive's signature does not verify";
    case UpdateError::GlobalSignatureInvalid: return "the trusted comment's signature does not verify";
    case UpdateError::SignedVersionMismatch: return "the signature is for another version";
    case UpdateError::BundleMissing: return "the application folder is missing";
    case UpdateError::NotOwnBundle: return "the program does not run from its own install folder";
    case UpdateError::NoStagingLocation: return "no staging folder on the application's volume";
    case UpdateError::Staging: return "a staging folder could not be created";
    case UpdateError::Unpack: return "the archive could not be unpacked";
    case UpdateError::Replace: return "the application folder could not be replaced";
    case UpdateError::Cancelled: return "the administrator request was cancelled";
    case UpdateError::UnsafePath: return "a path of the program holds a control character";
    // TooLarge covers both a manifest and an archive that go over their size limits.
    case UpdateError::TooLarge: return "the server's answer is larger than allowed";
    case UpdateError::Storage: return "the archive could not be kept on disk";
    case UpdateError::ArchiveChanged: return "the archive changed after it was verified";
    case UpdateError::Internal: return "the update stopped on an internal failure";
  }
  // This line is reached only for a value that matches none of the cases, such as an integer cast
  // to UpdateError, and it keeps the function from ending without a return.
  return "unknown update error";
}

}  // namespace shell::updater
