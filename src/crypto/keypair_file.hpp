#pragma once
// Ed25519 key-pair files in three forms, all carrying the 64-byte serialised key pair (the
// 32-byte secret seed, then the 32-byte public key):
//   raw 64-byte    exactly the 64 bytes; any 64-byte file is taken as this form
//   legacy JSON    {"keypair": [64 numbers 0..255], "public_key": "<base58>"?}
//   encrypted JSON {"ciphertext", "encrypted": true, "nonce", "public_key", "salt",
//                   "version": 2}: AES-256-GCM (empty associated data) under a key from
//                   Argon2id v0x13, m = 65,536 KiB, t = 3, p = 4, 32 bytes, over the passphrase
//                   and a 16-byte salt; salt and nonce fresh for every encryption.
// Unencrypted files are refused unless VELTA_ALLOW_PLAINTEXT_KEYS allows them. Every file
// written here is replaced atomically and readable by its owner only; a directory created for
// it is 0700. No key byte is ever logged: files are named by path, keys by base58 public key.
//
// The passphrase (VELTA_KEY_PASSPHRASE) is read from the environment once and the variable
// removed, so that child processes do not inherit it. Start-up calls capture_key_passphrase()
// before it starts any thread (unsetenv is not safe while other threads read the environment).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto {

using KeyPair = Ed25519KeyPair;

inline constexpr const char* kKeyPassphraseVar = "VELTA_KEY_PASSPHRASE";
inline constexpr const char* kAllowPlaintextKeysVar = "VELTA_ALLOW_PLAINTEXT_KEYS";

inline constexpr std::size_t kSerializedKeyPairLen = 64;
inline constexpr std::size_t kKeyFileSaltLen = 16;
inline constexpr std::size_t kKeyFileNonceLen = 12;

// Every authentication failure of an encrypted file: a wrong passphrase and a damaged file
// are not told apart.
inline constexpr std::string_view kKeyDecryptionFailed = "Decryption failed: wrong passphrase or corrupted key file";

// Kind labels of the unencrypted forms, used in messages.
inline constexpr std::string_view kRawKind = "raw 64-byte";
inline constexpr std::string_view kLegacyJsonKind = "legacy JSON";

using SerializedKeyPair = SecretArray<kSerializedKeyPairLen>;
using KeyEncryptionKey = SecretArray<32>;

// ---- passphrase ------------------------------------------------------------------------

// The passphrase of encrypted key files; an empty value counts as none.
using Passphrase = std::optional<SecretBytes>;

// Reads `name`, removes it from the environment, and returns its value when it is set, valid
// UTF-8 and not empty. Call only while no other thread runs.
Passphrase take_passphrase_from_env(const char* name);

// Takes VELTA_KEY_PASSPHRASE into the process-wide slot with take_passphrase_from_env. Only
// the first call (or the first key_passphrase()) reads the environment.
void capture_key_passphrase();

// The captured passphrase (capturing it now when start-up has not).
Passphrase key_passphrase();

// Replaces the captured passphrase. Tests only.
void set_key_passphrase_for_testing(std::optional<std::string_view> passphrase);

// ---- key pairs and their checks ---------------------------------------------------------

// The secret seed followed by the public key.
SerializedKeyPair serialize_keypair(const KeyPair& key_pair);

// The key pair of a seed with the public half as stored (which may not belong to the seed:
// see check_keypair_consistency).
KeyPair keypair_with_stored_public(std::span<const std::uint8_t, kEd25519SeedLen> seed,
                                   const Ed25519PublicKey& stored_public);

// Whether the stored public half is the one the seed derives; logs the failure at error level.
Status check_keypair_consistency(const KeyPair& key_pair, std::string_view path);

// The 64-byte form: exactly 64 bytes, a public half that is a valid point, and consistent.
Result<KeyPair> keypair_from_raw_bytes(ByteView bytes, std::string_view path);

// The legacy JSON form from a parsed document.
Result<KeyPair> parse_keypair_json(const nlohmann::json& document, std::string_view path);

// Whether an unencrypted key file of `kind` may be loaded: VELTA_ALLOW_PLAINTEXT_KEYS trimmed
// "1", or "true" / "yes" in any case (read at each call). Logs the acceptance. The refusal
// says what is missing: the passphrase, or (`passphrase_set`) the encryption of the file.
Status check_plaintext_key_allowed(std::string_view path, std::string_view kind, bool passphrase_set);

// Logs the plaintext-save warnings; ends the process through the fatal-exit path unless
// VELTA_ALLOW_PLAINTEXT_KEYS is exactly "1".
void warn_plaintext_key_save();

// ---- encryption -------------------------------------------------------------------------

Result<KeyEncryptionKey> derive_key_encryption_key(ByteView passphrase, ByteView salt);

// The text of an encrypted key file (two-space indentation, keys in byte order, no final
// line feed). `public_key_base58` is stored as given, for information.
Result<std::string> encrypt_keypair(const SerializedKeyPair& serialized, ByteView passphrase,
                                    std::string_view public_key_base58);

// The 64 serialised bytes of an encrypted key file's text.
Result<SerializedKeyPair> decrypt_keypair_file(std::string_view text, ByteView passphrase);

// Whether a parsed document is an encrypted key file: "version" an unsigned integer >= 2 and
// "encrypted" the value true.
bool is_encrypted_keypair_document(const nlohmann::json& document);

// ---- files ------------------------------------------------------------------------------

// Reads a key file in any form. Encrypted files need the passphrase; the others need the
// plaintext override. Never changes the file.
Result<KeyPair> load_keypair_file(std::string_view path, const Passphrase& passphrase);
inline Result<KeyPair> load_keypair_file(std::string_view path) { return load_keypair_file(path, key_passphrase()); }

// The same steps with errors as kinds: read failures are the reader's error without the
// "Read failed: " prefix; a file that is not UTF-8 JSON, a refused plaintext file and the legacy
// JSON failures are invalid data; a 64-byte file whose public half is not a point is read as
// text instead.
struct KeyFileError {
  enum class Kind : std::uint8_t { Io, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string message;
};
Result<KeyPair, KeyFileError> load_keypair_file_io(std::string_view path, const Passphrase& passphrase);
inline Result<KeyPair, KeyFileError> load_keypair_file_io(std::string_view path) {
  return load_keypair_file_io(path, key_passphrase());
}

// Writes the key pair: encrypted when a passphrase is set, otherwise raw after
// warn_plaintext_key_save (which ends the process without the override). A failed
// encryption is an error; the key is then not written at all. The file is replaced
// atomically (see write_private_file); its directory must exist.
// `encrypt` is the encryption step (replaced only by tests).
using KeyEncryptor = Result<std::string> (*)(const SerializedKeyPair&, ByteView, std::string_view);
Status save_keypair_file(std::string_view path, const KeyPair& key_pair, const Passphrase& passphrase,
                         KeyEncryptor encrypt = encrypt_keypair);
inline Status save_keypair_file(std::string_view path, const KeyPair& key_pair) {
  return save_keypair_file(path, key_pair, key_passphrase());
}

// Writes `bytes` to `path` atomically: a new file beside it, created exclusively with mode
// 0600, synced, renamed over `path`, then the directory synced. On failure `path` is left as
// it was and no temporary file remains.
Status write_private_file(std::string_view path, ByteView bytes);

// Creates `dir` with its missing ancestors; the directory itself is created 0700. An
// existing directory is left as it is.
Status create_private_directory(std::string_view dir);

// The whole file, in a buffer that is wiped after use; the error is the system's text.
Result<SecretBytes> read_secret_file(std::string_view path);

}  // namespace velta::crypto
