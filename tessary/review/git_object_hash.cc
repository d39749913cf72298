/*
 * Computes git's object hash of a blob, from bytes in memory or from an open file descriptor, with
 * SHA-1 or SHA-256 from libcrypto loaded at run time. blob_hash and file_blob_hash both drive a
 * BlobHasher, which feeds the "blob {size}" header and its NUL before the content and prints the
 * digest as lowercase hex. For files of at least kRememberedFileBytes, file_blob_hash also keeps a
 * process-wide map from a file's identity and times to its hash, guarded by one mutex, so an
 * unchanged large file is not read again.
 */
#include "tessary/review/git_object_hash.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/shared_library.h"

namespace nv::tessary {

namespace {

// Files are read 1 MiB at a time through one heap buffer, never whole.
constexpr size_t kReadChunk = 1 << 20;
// Entries kept at most; past that the memory starts afresh.
constexpr size_t kRememberedFiles = 4096;

// The few functions of libcrypto's digest interface, bound once.
struct Digests {
  SharedLibrary library;
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
};

const Result<Digests>& digests() {
  // Loaded on the first call, once per process, as a function-local static; a failure is kept too,
  // so every later call returns the same error without trying again.
  static const Result<Digests> loaded = []() -> Result<Digests> {
    auto library = SharedLibrary::open("libcrypto.so.3");
    if (!library) return library.take_error();
    Digests d{std::move(library).value()};
    Status bound;
    d.library.bind(d.ctx_new, "EVP_MD_CTX_new", bound);
    d.library.bind(d.ctx_free, "EVP_MD_CTX_free", bound);
    d.library.bind(d.init, "EVP_DigestInit_ex", bound);
    d.library.bind(d.update, "EVP_DigestUpdate", bound);
    d.library.bind(d.final, "EVP_DigestFinal_ex", bound);
    d.library.bind(d.sha1, "EVP_sha1", bound);
    d.library.bind(d.sha256, "EVP_sha256", bound);
    // The binding status is checked once, after all seven names, so any missing symbol fails the
    // whole load.
    if (!bound) return bound.take_error();
    return d;
  }();
  return loaded;
}

// One running hash of a blob: its header first, then its bytes.
class BlobHasher {
 public:
  static Result<BlobHasher> start(ObjectFormat format, uint64_t size) {
    const Result<Digests>& d = digests();
    if (!d) return make_error("cannot hash: " + d.error().one_line());
    BlobHasher hasher(*d);
    if (!hasher.ctx_) return make_error("cannot hash: out of memory");
    // Any format other than kSha1 selects SHA-256.
    const EVP_MD* md = format == ObjectFormat::kSha1 ? d->sha1() : d->sha256();
    if (d->init(hasher.ctx_.get(), md, nullptr) != 1) return make_error("cannot hash");
    std::string header = "blob " + std::to_string(size);
    // c_str keeps a NUL after the text, so size() + 1 feeds it as well: 5 bytes of content are
    // hashed as "blob 5", a NUL, then the bytes.
    hasher.update(std::string_view(header.c_str(), header.size() + 1));
    return hasher;
  }

  void update(std::string_view bytes) {
    // A failed update is not reported here; it is remembered and makes finish fail.
    ok_ &= d_->update(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }

  Result<std::string> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Each digest byte becomes two hex digits, high nibble first, so SHA-1 gives 40 characters and
    // SHA-256 gives 64.
    if (!ok_ || d_->final(ctx_.get(), digest, &length) != 1) return make_error("cannot hash");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  struct Free {
    decltype(&EVP_MD_CTX_free) free;
    void operator()(EVP_MD_CTX* ctx) const { free(ctx); }
  };
  // ctx_new may give null; start checks ctx_ before any digest call.
  explicit BlobHasher(const Digests& d) : d_(&d), ctx_(d.ctx_new(), Free{d.ctx_free}) {}

  const Digests* d_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = true;
};

// What identifies a file's content without reading it, as git's own index does.
using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int64_t, int64_t, ObjectFormat>;

// The format is part of the key, so one file hashed with SHA-1 and with SHA-256 gets two separate
// entries.
FileKey key_of(const struct stat& info, ObjectFormat format) {
  return {info.st_dev,          info.st_ino,         info.st_size,         info.st_mtim.tv_sec,
          info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec, format};
}

struct Remembered {
  std::mutex mutex;
  std::map<FileKey, std::string> hashes;
};

Remembered& remembered() {
  static Remembered memory;
  return memory;
}

// True when the file's last change lies a second or more before `started`,
// so that any later change gives it other times.
bool settled_before(const struct stat& info, std::chrono::system_clock::time_point started) {
  // With mtime 10.2 s, ctime 10.5 s and a start at 11.4 s, 10.5 + 1 = 11.5 lies after 11.4, so the
  // result is false and nothing is remembered.
  auto latest = std::max(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec),
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec));
  return latest + std::chrono::seconds(1) <= started.time_since_epoch();
}

}  // namespace

std::optional<ObjectFormat> object_format_named(std::string_view name) {
  if (name == "sha1") return ObjectFormat::kSha1;
  if (name == "sha256") return ObjectFormat::kSha256;
  return std::nullopt;
}

Result<std::string> blob_hash(ObjectFormat format, std::string_view bytes) {
  auto hasher = BlobHasher::start(format, bytes.size());
  if (!hasher) return hasher.take_error();
  hasher->update(bytes);
  return hasher->finish();
}

Result<std::string> file_blob_hash(ObjectFormat format, int fd, const CancelToken* cancel) {
  // Taken before the first fstat, so a change during the read lies after the start and fails
  // settled_before.
  const auto started = std::chrono::system_clock::now();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_error(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");
  // Smaller files bypass the memory and are always read.
  const bool remember = static_cast<uint64_t>(info.st_size) >= kRememberedFileBytes;
  if (remember) {
    Remembered& memory = remembered();
    // The lock covers only the lookup; hashing runs unlocked, so two callers may hash the same
    // file at once.
    std::lock_guard lock(memory.mutex);
    auto found = memory.hashes.find(key_of(info, format));
    if (found != memory.hashes.end()) return found->second;
  }

  auto hasher = BlobHasher::start(format, static_cast<uint64_t>(info.st_size));
  if (!hasher) return hasher.take_error();
  auto buffer = std::make_unique<char[]>(kReadChunk);
  uint64_t total = 0;
  for (;;) {
    if (is_cancelled(cancel)) return Error(ErrorKind::kCancelled, "the hash was cancelled");
    ssize_t n = ::read(fd, buffer.get(), kReadChunk);
    if (n < 0) {
      // An interrupted read is retried and adds nothing to the total.
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Bytes past the size fstat gave stop the loop at once, and the size check below then fails.
    if (total > static_cast<uint64_t>(info.st_size)) break;
    hasher->update(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  // A file that changed size while it was read has no one content to name.
  if (total != static_cast<uint64_t>(info.st_size))
    return make_error("the file changed while it was read");
  Result<std::string> hash = hasher->finish();
  if (!hash) return hash;

  struct stat after {};
  // Stored only when a second fstat shows the same key and the last change lies at least a second
  // before the hash began, since a change inside the timestamps' resolution could leave them as
  // they were.
  if (remember && ::fstat(fd, &after) == 0 && key_of(after, format) == key_of(info, format) &&
      settled_before(after, started)) {
    Remembered& memory = remembered();
    std::lock_guard lock(memory.mutex);
    // At 4096 entries the whole map is cleared before the new one is added, which bounds memory
    // without tracking age.
    if (memory.hashes.size() >= kRememberedFiles) memory.hashes.clear();
    memory.hashes.emplace(key_of(info, format), *hash);
  }
  return hash;
}

}  // namespace nv::tessary
