#include "crypto/keypair_file.hpp"

#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "crypto/aes_gcm.hpp"
#include "crypto/argon2.hpp"
#include "crypto/random.hpp"
#include "json/value.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::crypto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velta_blockchain";

constexpr Argon2Params kKeyFileArgon2{/*t_cost=*/3, /*m_cost_kib=*/65536, /*parallelism=*/4, /*out_len=*/32};
constexpr std::uint64_t kEncryptedFileVersion = 2;
constexpr std::string_view kInvalidPoint = "not a valid Ed25519 curve point";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
ByteView as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

const nlohmann::json* member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The numbers of a legacy "keypair" array are secret; overwrite them before the document goes.
void scrub_keypair_array(nlohmann::json& doc) {
  if (!doc.is_object()) return;
  auto it = doc.find("keypair");
  if (it == doc.end() || !it->is_array()) return;
  for (auto& e : *it) e = 0;
}

std::string public_base58(const Ed25519PublicKey& key) { return util::base58_encode(key); }

bool passphrase_set(const Passphrase& p) { return p.has_value() && !p->empty(); }

// ---- process-wide passphrase ----

struct PassphraseSlot {
  std::mutex mutex;
  bool captured = false;
  Passphrase value;
};

PassphraseSlot& passphrase_slot() {
  static PassphraseSlot slot;
  return slot;
}

}  // namespace

Passphrase take_passphrase_from_env(const char* name) {
  std::optional<std::string> text = util::env_text(name);
  if (char* raw = std::getenv(name)) secure_wipe(raw, std::strlen(raw));
  ::unsetenv(name);
  if (!text) return std::nullopt;
  Passphrase out;
  if (!text->empty()) out.emplace(as_bytes(*text));
  secure_wipe(text->data(), text->size());
  return out;
}

void capture_key_passphrase() {
  auto& slot = passphrase_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.captured) return;
  slot.value = take_passphrase_from_env(kKeyPassphraseVar);
  slot.captured = true;
}

Passphrase key_passphrase() {
  capture_key_passphrase();
  auto& slot = passphrase_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

void set_key_passphrase_for_testing(std::optional<std::string_view> passphrase) {
  auto& slot = passphrase_slot();
  std::lock_guard lock(slot.mutex);
  slot.captured = true;
  slot.value.reset();
  if (passphrase && !passphrase->empty()) slot.value.emplace(as_bytes(*passphrase));
}

// ---- key pairs ----

SerializedKeyPair serialize_keypair(const KeyPair& key_pair) {
  // The libsodium secret key is already the seed followed by the public key.
  SerializedKeyPair out;
  std::memcpy(out.data(), key_pair.secret_key.data(), kEd25519SeedLen);
  std::memcpy(out.data() + kEd25519SeedLen, key_pair.public_key.data(), kEd25519PublicKeyLen);
  return out;
}

KeyPair keypair_with_stored_public(std::span<const std::uint8_t, kEd25519SeedLen> seed,
                                   const Ed25519PublicKey& stored_public) {
  KeyPair kp;
  kp.public_key = stored_public;
  std::memcpy(kp.secret_key.data(), seed.data(), kEd25519SeedLen);
  std::memcpy(kp.secret_key.data() + kEd25519SeedLen, stored_public.data(), kEd25519PublicKeyLen);
  return kp;
}

Status check_keypair_consistency(const KeyPair& key_pair, std::string_view path) {
  const Ed25519PublicKey derived = ed25519_keypair_from_seed(key_pair.seed()).public_key;
  if (derived == key_pair.public_key) return {};
  std::string text = fmt::format(
      "❌ Keypair self-consistency check FAILED for {}: stored_pub={} but secret derives to {}. This file is "
      "corrupted (Frankenstein keypair) — signatures will fail cluster-wide. Either restore from a backup or "
      "rebuild the file so the pubkey matches the secret.",
      path, public_base58(key_pair.public_key), public_base58(derived));
  VLOG_ERROR(kLogTarget, "{}", text);
  return Err(std::move(text));
}

Result<KeyPair> keypair_from_raw_bytes(ByteView bytes, std::string_view path) {
  if (bytes.size() != kSerializedKeyPairLen) {
    return Err(fmt::format("Expected 64 bytes in {}, found {}", path, bytes.size()));
  }
  const ByteView pub = bytes.subspan(kEd25519SeedLen, kEd25519PublicKeyLen);
  if (!ed25519_is_valid_point(pub)) return Err(fmt::format("Invalid public in {}: {}", path, kInvalidPoint));
  Ed25519PublicKey stored{};
  std::copy(pub.begin(), pub.end(), stored.begin());
  KeyPair kp = keypair_with_stored_public(bytes.first<kEd25519SeedLen>(), stored);
  if (auto st = check_keypair_consistency(kp, path); !st) return Err(std::move(st.error()));
  return kp;
}

Result<KeyPair> parse_keypair_json(const nlohmann::json& document, std::string_view path) {
  const nlohmann::json* array = member(document, "keypair");
  if (array == nullptr || !array->is_array()) return Err("Missing `keypair`");
  SecretBytes bytes(array->size());
  std::size_t n = 0;
  for (const auto& e : *array) {
    if (!e.is_number_unsigned()) return Err("Non-u64 in keypair");
    const std::uint64_t v = e.get<std::uint64_t>();
    if (v > 255) return Err(fmt::format("keypair byte out of range: {}", v));
    bytes.data()[n++] = static_cast<std::uint8_t>(v);
  }
  if (n != kSerializedKeyPairLen) return Err(fmt::format("Expected 64 bytes in keypair, found {}", n));

  Ed25519PublicKey stored{};
  const nlohmann::json* pub_text = member(document, "public_key");
  if (pub_text != nullptr && pub_text->is_string()) {
    auto decoded = util::base58_decode(pub_text->get_ref<const std::string&>());
    if (!decoded) return Err(fmt::format("Invalid public_key base58: {}", decoded.error()));
    if (decoded->size() != kEd25519PublicKeyLen) {
      return Err(fmt::format("Invalid public_key: expected 32 bytes, got {}", decoded->size()));
    }
    if (!ed25519_is_valid_point(*decoded)) return Err(fmt::format("Invalid public_key: {}", kInvalidPoint));
    std::copy(decoded->begin(), decoded->end(), stored.begin());
  } else {
    const ByteView pub = bytes.view().subspan(kEd25519SeedLen, kEd25519PublicKeyLen);
    if (!ed25519_is_valid_point(pub)) return Err(fmt::format("Invalid public: {}", kInvalidPoint));
    std::copy(pub.begin(), pub.end(), stored.begin());
  }
  KeyPair kp = keypair_with_stored_public(bytes.view().first<kEd25519SeedLen>(), stored);
  if (auto st = check_keypair_consistency(kp, path); !st) return Err(std::move(st.error()));
  return kp;
}

Status check_plaintext_key_allowed(std::string_view path, std::string_view kind, bool passphrase_set) {
  if (util::env_flag_enabled(kAllowPlaintextKeysVar)) {
    VLOG_WARN(kLogTarget, "⚠️ [KEY LOAD] Loaded PLAINTEXT {} keypair from {}. Re-encrypt with {} before production.",
              kind, path, kKeyPassphraseVar);
    return {};
  }
  if (passphrase_set) {
    return Err(fmt::format(
        "Plaintext {} key file at {} is not encrypted: {} opens only encrypted key files. Encrypt the key with the "
        "passphrase, or set VELTA_ALLOW_PLAINTEXT_KEYS=1 to load it unencrypted on a private testnet.",
        kind, path, kKeyPassphraseVar));
  }
  return Err(fmt::format(
      "Plaintext {} key file at {} is forbidden unless {} is set or VELTA_ALLOW_PLAINTEXT_KEYS=1 is explicitly used "
      "for a private testnet.",
      kind, path, kKeyPassphraseVar));
}

void warn_plaintext_key_save() {
  VLOG_WARN(kLogTarget, "⚠️⚠️⚠️ [SECURITY] Keypair saved WITHOUT encryption! Secret key is PLAINTEXT on disk!");
  VLOG_WARN(kLogTarget, "⚠️⚠️⚠️ [SECURITY] Set {} environment variable for production use!", kKeyPassphraseVar);
  VLOG_WARN(kLogTarget, "⚠️⚠️⚠️ [SECURITY] Example: export {}=<a long passphrase of your own>", kKeyPassphraseVar);
  const auto override_text = util::env_text(kAllowPlaintextKeysVar);
  if (override_text && *override_text == "1") return;
  util::fatal_error("Key Security",
                    "Plaintext keys are forbidden in production. Set VELTA_KEY_PASSPHRASE to encrypt keys, or set "
                    "VELTA_ALLOW_PLAINTEXT_KEYS=1 to override.",
                    1);
}

// ---- encryption ----

Result<KeyEncryptionKey> derive_key_encryption_key(ByteView passphrase, ByteView salt) {
  auto derived = argon2id(passphrase, salt, kKeyFileArgon2);
  if (!derived) {
    const Argon2Error& e = derived.error();
    if (e.kind == Argon2Error::Kind::Parameters) return Err(fmt::format("Argon2 param error: {}", e.message));
    return Err(fmt::format("Argon2 key derivation failed: {}", e.message));
  }
  if (derived->size() != KeyEncryptionKey::size()) {
    return Err(fmt::format("Argon2 key derivation failed: {} bytes instead of 32", derived->size()));
  }
  return KeyEncryptionKey(derived->view().first<KeyEncryptionKey::kSize>());
}

Result<std::string> encrypt_keypair(const SerializedKeyPair& serialized, ByteView passphrase,
                                    std::string_view public_key_base58) {
  const auto salt = random_array<kKeyFileSaltLen>();
  const auto nonce = random_array<kKeyFileNonceLen>();
  auto kek = derive_key_encryption_key(passphrase, salt);
  if (!kek) return Err(std::move(kek.error()));
  auto sealed = aes256gcm_encrypt(kek->span(), nonce, {}, serialized.view());
  if (!sealed) {
    if (sealed.error() == "AES-GCM set-up failed") return Err(fmt::format("AES cipher init failed: {}", sealed.error()));
    return Err(fmt::format("AES-GCM encryption failed: {}", sealed.error()));
  }
  // A std::map-backed object keeps its keys in byte order.
  nlohmann::json doc = nlohmann::json::object();
  doc["ciphertext"] = util::hex_encode(*sealed);
  doc["encrypted"] = true;
  doc["nonce"] = util::hex_encode(nonce);
  doc["public_key"] = std::string(public_key_base58);
  doc["salt"] = util::hex_encode(salt);
  doc["version"] = kEncryptedFileVersion;
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(fmt::format("JSON serialization failed: {}", e.what()));
  }
}

Result<SerializedKeyPair> decrypt_keypair_file(std::string_view text, ByteView passphrase) {
  auto doc = json::parse_value(text);
  if (!doc) return Err(fmt::format("JSON parse failed: {}", doc.error().to_string()));

  const char* const names[3] = {"salt", "nonce", "ciphertext"};
  const std::string* fields[3] = {};
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json* v = member(*doc, names[i]);
    if (v == nullptr || !v->is_string()) {
      return Err(fmt::format("Missing '{}' field in encrypted key file", names[i]));
    }
    fields[i] = &v->get_ref<const std::string&>();
  }
  Bytes decoded[3];
  for (int i = 0; i < 3; ++i) {
    auto d = util::hex_decode(*fields[i]);
    if (!d) return Err(fmt::format("Invalid {} hex: {}", names[i], d.error()));
    decoded[i] = std::move(*d);
  }
  const Bytes& salt = decoded[0];
  const Bytes& nonce = decoded[1];
  const Bytes& sealed = decoded[2];
  if (salt.size() != kKeyFileSaltLen) return Err(fmt::format("Salt must be 16 bytes, got {}", salt.size()));
  if (nonce.size() != kKeyFileNonceLen) return Err(fmt::format("Nonce must be 12 bytes, got {}", nonce.size()));

  auto kek = derive_key_encryption_key(passphrase, salt);
  if (!kek) return Err(std::move(kek.error()));
  auto opened = aes256gcm_decrypt(kek->span(), std::span<const std::uint8_t, kKeyFileNonceLen>(nonce.data(), kKeyFileNonceLen),
                                  {}, sealed);
  if (!opened) {
    if (opened.error() == kAesGcmDecryptError) return Err(std::string(kKeyDecryptionFailed));
    return Err(fmt::format("AES cipher init failed: {}", opened.error()));
  }
  if (opened->size() != kSerializedKeyPairLen) {
    return Err(fmt::format("Decrypted keypair must be 64 bytes, got {}", opened->size()));
  }
  return SerializedKeyPair(opened->view().first<kSerializedKeyPairLen>());
}

bool is_encrypted_keypair_document(const nlohmann::json& document) {
  const nlohmann::json* version = member(document, "version");
  const nlohmann::json* encrypted = member(document, "encrypted");
  return version != nullptr && version->is_number_unsigned() && version->get<std::uint64_t>() >= kEncryptedFileVersion &&
         encrypted != nullptr && encrypted->is_boolean() && encrypted->get<bool>();
}

// ---- files ----

namespace {

using Kind = KeyFileError::Kind;

KeyFileError key_error(Kind kind, std::string message) { return KeyFileError{kind, std::move(message)}; }

// Both loaders in one: `io` selects the error texts of the I/O-flavoured variant.
Result<KeyPair, KeyFileError> load_impl(std::string_view path, const Passphrase& passphrase, bool io) {
  auto content = read_secret_file(path);
  if (!content) {
    return Err(key_error(Kind::Io, io ? content.error() : fmt::format("Read failed: {}", content.error())));
  }
  const ByteView bytes = content->view();

  if (bytes.size() == kSerializedKeyPairLen) {
    const bool point_ok = ed25519_is_valid_point(bytes.subspan(kEd25519SeedLen, kEd25519PublicKeyLen));
    // The I/O-flavoured loader reads a 64-byte file whose public half is no point as text.
    if (point_ok || !io) {
      auto kp = keypair_from_raw_bytes(bytes, path);
      if (!kp) return Err(key_error(Kind::InvalidData, std::move(kp.error())));
      if (auto st = check_plaintext_key_allowed(path, kRawKind, passphrase_set(passphrase)); !st) {
        return Err(key_error(Kind::InvalidData, std::move(st.error())));
      }
      return std::move(*kp);
    }
  }

  if (!util::is_valid_utf8(bytes)) {
    return Err(key_error(io ? Kind::InvalidData : Kind::Io,
                         io ? std::string(kNotUtf8) : fmt::format("Read failed: {}", kNotUtf8)));
  }
  auto doc = json::parse_value(as_text(bytes));
  if (!doc) {
    const std::string text = doc.error().to_string();
    return Err(key_error(Kind::InvalidData, io ? text : fmt::format("JSON failed: {}", text)));
  }

  if (is_encrypted_keypair_document(*doc)) {
    if (!passphrase_set(passphrase)) {
      return Err(key_error(Kind::Other, fmt::format("Key file at {} is encrypted but {} is not set", path,
                                                    kKeyPassphraseVar)));
    }
    auto plain = decrypt_keypair_file(as_text(bytes), passphrase->view());
    if (!plain) return Err(key_error(Kind::Other, std::move(plain.error())));
    const ByteView pub = plain->view().subspan(kEd25519SeedLen, kEd25519PublicKeyLen);
    if (!ed25519_is_valid_point(pub)) {
      return Err(key_error(Kind::Other, fmt::format("Invalid decrypted public: {}", kInvalidPoint)));
    }
    Ed25519PublicKey stored{};
    std::copy(pub.begin(), pub.end(), stored.begin());
    KeyPair kp = keypair_with_stored_public(plain->view().first<kEd25519SeedLen>(), stored);
    if (auto st = check_keypair_consistency(kp, path); !st) return Err(key_error(Kind::Other, std::move(st.error())));
    return kp;
  }

  auto kp = parse_keypair_json(*doc, path);
  scrub_keypair_array(*doc);
  if (!kp) return Err(key_error(Kind::InvalidData, std::move(kp.error())));
  if (auto st = check_plaintext_key_allowed(path, kLegacyJsonKind, passphrase_set(passphrase)); !st) {
    return Err(key_error(Kind::InvalidData, std::move(st.error())));
  }
  return std::move(*kp);
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

Result<KeyPair> load_keypair_file(std::string_view path, const Passphrase& passphrase) {
  auto r = load_impl(path, passphrase, false);
  if (!r) return Err(std::move(r.error().message));
  return std::move(*r);
}

Result<KeyPair, KeyFileError> load_keypair_file_io(std::string_view path, const Passphrase& passphrase) {
  return load_impl(path, passphrase, true);
}

Status save_keypair_file(std::string_view path, const KeyPair& key_pair, const Passphrase& passphrase,
                         KeyEncryptor encrypt) {
  const SerializedKeyPair serialized = serialize_keypair(key_pair);
  if (passphrase_set(passphrase)) {
    auto text = encrypt(serialized, passphrase->view(), public_base58(key_pair.public_key));
    if (!text) {
      // Never fall back to writing the secret in the clear.
      VLOG_ERROR(kLogTarget, "Failed to encrypt keypair: {}. The keypair is not saved.", text.error());
      return Err(fmt::format("Failed to encrypt keypair: {}", text.error()));
    }
    return write_private_file(path, as_bytes(*text));
  }
  warn_plaintext_key_save();
  return write_private_file(path, serialized.view());
}

Status write_private_file(std::string_view path_text, ByteView bytes) {
  const fs::path path(path_text);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const auto suffix = random_array<8>();
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + util::hex_encode(suffix));

  Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return Err(os_error_text(errno));
  auto fail = [&](int err) -> Status {
    ::close(file.release());
    ::unlink(tmp.c_str());
    return Err(os_error_text(err));
  };
  // The umask cannot widen 0600, but it could narrow it below what the owner needs.
  if (::fchmod(file.fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_error_text(err));
  }
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) {
    VLOG_WARN(kLogTarget, "Could not sync directory {} after writing {}: {}", dir.string(), path_text,
              os_error_text(errno));
  }
  return {};
}

Status create_private_directory(std::string_view dir_text) {
  const fs::path dir(dir_text);
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Err(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  return {};
}

Result<SecretBytes> read_secret_file(std::string_view path_text) {
  const std::string path(path_text);
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Err(os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Err(os_error_text(errno));
  // One byte more than the size seen, so that reaching the end needs no second buffer.
  SecretBytes buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      SecretBytes larger(buffer.size() * 2);
      std::memcpy(larger.data(), buffer.data(), used);
      buffer = std::move(larger);  // the old storage is wiped as it goes
    }
    const ssize_t n = ::read(file.fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return SecretBytes(buffer.view().first(used));
}

}  // namespace velta::crypto
