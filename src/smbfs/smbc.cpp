#include "smbfs/smbc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "smbfs/smbc_library.h"

namespace moxel::smbfs {
namespace {

// Debian's library cannot be given thread functions (no smbc_thread_posix), and without them its
// talloc stack frames and configuration are process-wide: two threads inside the library at once
// corrupt them. Every call into it holds this lock, so operations run one request at a time.
std::recursive_mutex& LibraryMutex() {
  static std::recursive_mutex mu;
  return mu;
}

using LibraryLock = std::lock_guard<std::recursive_mutex>;

// The library's table. Called only where a context exists, so the library has been opened.
const SmbcLibrary& Smbc() { return **LoadSmbcLibrary(); }

// A request that ended like this leaves a connection that would only time out again.
bool Dead(int err) {
  return err == ETIMEDOUT || err == ECONNRESET || err == ECONNABORTED || err == EPIPE ||
         err == ENOTCONN || err == EIO;
}

void LogLine(void* /*private_ptr*/, int level, const char* msg) {
  if (level > 0 || msg == nullptr) return;
  std::string_view line(msg);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.empty()) MOXEL_LOG("smbfs: {}", line);
}

void Authenticate(SMBCCTX* c, const char* /*srv*/, const char* /*shr*/, char* wg, int wglen,
                  char* un, int unlen, char* pw, int pwlen) {
  const auto* login = static_cast<const Login*>(Smbc().getOptionUserData(c));
  static const Login kNobody;
  if (login == nullptr) login = &kNobody;
  const auto put = [](char* out, int len, const std::string& value) {
    if (out == nullptr || len <= 0) return;
    const size_t n = std::min(value.size(), static_cast<size_t>(len - 1));
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
  };
  put(wg, wglen, login->domain);
  put(un, unlen, login->user);
  put(pw, pwlen, login->password);
}

// Once per process: the library is opened and starts with a first context (reading
// /etc/samba/smb.conf and a user's ~/.smb/smb.conf), then its configuration is replaced by an
// empty one, so that neither file changes a login or a name lookup of ours.
Status InitLibrary() {
  auto lib = LoadSmbcLibrary();
  if (!lib) return std::unexpected(lib.error());
  static std::once_flag once;
  std::call_once(once, [] {
    LibraryLock lock(LibraryMutex());
    SMBCCTX* first = Smbc().new_context();
    if (first == nullptr) return;
    Smbc().setDebug(first, 0);
    Smbc().setLogCallback(first, nullptr, LogLine);
    if (Smbc().init_context(first) != nullptr && Smbc().setConfiguration(first, "/dev/null") != 0) {
      MOXEL_LOG("smbfs: the empty client configuration was refused");
    }
    Smbc().free_context(first, 1);
  });
  return {};
}

Error RequestError(std::string_view what, int err) { return ErrnoError(what, err); }

// Frees the contexts of connections that stopped answering. Closing one sends a file close and a
// tree disconnect that each wait out the whole time-out again; done here, Close, Pause and
// shutdown do not wait for them. The thread ends and is joined at exit, after the last ones.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  void Take(SMBCCTX* ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(ctx);
    }
    wake_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Reaper() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      SMBCCTX* ctx = queue_.front();
      queue_.pop_front();
      lock.unlock();
      {
        LibraryLock library(LibraryMutex());
        Smbc().free_context(ctx, 1);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<SMBCCTX*> queue_;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace

class SmbcContext {
 public:
  SMBCCTX* ctx = nullptr;
  Login login;
  bool dead = false;

  ~SmbcContext() {
    if (ctx == nullptr) return;
    LibraryLock lock(LibraryMutex());
    if (dead) {
      // The login dies with this object; nothing asks for it while closing.
      Smbc().setOptionUserData(ctx, nullptr);
      Reaper::Instance().Take(ctx);
      return;
    }
    Smbc().free_context(ctx, 1);
  }

  Error Failed(std::string_view what) {
    const int err = errno;
    if (Dead(err)) dead = true;
    return RequestError(what, err);
  }
};

class SmbcFile final : public ShareFile {
 public:
  SmbcFile(std::shared_ptr<SmbcConnection> conn, SMBCFILE* file, std::string name, int64_t size)
      : conn_(std::move(conn)), file_(file), name_(std::move(name)), size_(size) {}
  ~SmbcFile() override { (void)Close(); }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buffer) override {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    if (file_ == nullptr) return Fail("read of a closed file");
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    const ssize_t n = Smbc().getFunctionRead(c.ctx)(c.ctx, file_, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(c.Failed("read"));
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (file_ == nullptr) return Fail("write of a closed file");
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    const ssize_t n = Smbc().getFunctionWrite(c.ctx)(c.ctx, file_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(c.Failed("write"));
    return static_cast<size_t>(n);
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (file_ == nullptr) return Fail("seek of a closed file");
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    const off_t at = Smbc().getFunctionLseek(c.ctx)(c.ctx, file_, offset, whence);
    if (at < 0) return std::unexpected(c.Failed("seek"));
    return static_cast<int64_t>(at);
  }

  const std::string& Name() const override { return name_; }
  int64_t Size() const override { return size_; }

  Status Close() override {
    if (file_ == nullptr) return {};
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    Status result;
    // A dead connection's file is closed with its context, away from this thread.
    if (!c.dead && Smbc().getFunctionClose(c.ctx)(c.ctx, file_) != 0) {
      result = std::unexpected(c.Failed("close"));
    }
    file_ = nullptr;
    conn_.reset();
    return result;
  }

 private:
  std::shared_ptr<SmbcConnection> conn_;
  SMBCFILE* file_;
  std::string name_;
  int64_t size_;
};

class SmbcShare final : public Share {
 public:
  SmbcShare(std::shared_ptr<SmbcConnection> conn, std::string root)
      : conn_(std::move(conn)), root_(std::move(root)) {}

  Result<ShareStat> Stat(const std::string& path) override {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    struct stat st {};
    if (Smbc().getFunctionStat(c.ctx)(c.ctx, Url(path).c_str(), &st) != 0) {
      return std::unexpected(c.Failed("stat"));
    }
    return ShareStat{.is_dir = S_ISDIR(st.st_mode), .size = static_cast<int64_t>(st.st_size)};
  }

  Result<std::vector<ShareEntry>> ReadDir(const std::string& path) override {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    SMBCFILE* dir = Smbc().getFunctionOpendir(c.ctx)(c.ctx, Url(path).c_str());
    if (dir == nullptr) return std::unexpected(c.Failed("opendir"));
    std::vector<ShareEntry> entries;
    // The library reads the whole folder in opendir; readdir only walks what it holds, so its
    // end is the folder's end (errno is not reset by a successful call and says nothing here).
    auto next = Smbc().getFunctionReaddirPlus2(c.ctx);
    for (;;) {
      struct stat st {};
      const libsmb_file_info* info = next(c.ctx, dir, &st);
      if (info == nullptr) break;
      const std::string_view name = info->name != nullptr ? info->name : "";
      if (name == "." || name == "..") continue;
      entries.push_back(ShareEntry{.name = std::string(name),
                                   .is_dir = S_ISDIR(st.st_mode),
                                   .size = static_cast<int64_t>(info->size)});
    }
    Smbc().getFunctionClosedir(c.ctx)(c.ctx, dir);
    return entries;
  }

  Status MakeDir(const std::string& path) override {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    if (Smbc().getFunctionMkdir(c.ctx)(c.ctx, Url(path).c_str(), 0755) != 0) {
      return std::unexpected(c.Failed("mkdir"));
    }
    return {};
  }

  Result<std::unique_ptr<ShareFile>> OpenRead(const std::string& path) override {
    return OpenFile(path, O_RDONLY, 0);
  }

  Result<std::unique_ptr<ShareFile>> OpenWrite(const std::string& path, WriteMode mode) override {
    int flags = O_RDWR;
    if (mode.create) flags |= O_CREAT;
    if (mode.exclusive) flags |= O_EXCL;
    if (mode.truncate) flags |= O_TRUNC;
    return OpenFile(path, flags, 0644);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    if (Smbc().getFunctionRename(c.ctx)(c.ctx, Url(from).c_str(), c.ctx, Url(to).c_str()) != 0) {
      return std::unexpected(c.Failed("rename"));
    }
    return {};
  }

  Status Unlink(const std::string& path) override {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    if (Smbc().getFunctionUnlink(c.ctx)(c.ctx, Url(path).c_str()) != 0) {
      return std::unexpected(c.Failed("unlink"));
    }
    return {};
  }

 private:
  std::string Url(const std::string& path) const {
    std::string url = root_;
    size_t at = 0;
    while (at <= path.size() && !path.empty()) {
      const size_t slash = path.find('/', at);
      const std::string element =
          path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      url += "/" + EscapeElement(element);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return url;
  }

  Result<std::unique_ptr<ShareFile>> OpenFile(const std::string& path, int flags, mode_t mode) {
    LibraryLock lock(LibraryMutex());
    SmbcContext& c = *conn_->context_;
    SMBCFILE* file = Smbc().getFunctionOpen(c.ctx)(c.ctx, Url(path).c_str(), flags, mode);
    if (file == nullptr) return std::unexpected(c.Failed("open"));
    struct stat st {};
    if (Smbc().getFunctionFstat(c.ctx)(c.ctx, file, &st) != 0) {
      Error err = c.Failed("fstat");
      Smbc().getFunctionClose(c.ctx)(c.ctx, file);
      return std::unexpected(err);
    }
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::make_unique<SmbcFile>(conn_, file, std::move(name),
                                      static_cast<int64_t>(st.st_size));
  }

  std::shared_ptr<SmbcConnection> conn_;
  std::string root_;
};

Result<std::shared_ptr<SmbcConnection>> SmbcConnection::New(const Login& login, std::string base,
                                                            std::chrono::milliseconds timeout) {
  if (auto ready = InitLibrary(); !ready) return std::unexpected(ready.error());
  LibraryLock lock(LibraryMutex());
  std::shared_ptr<SmbcConnection> conn(new SmbcConnection());
  conn->base_ = std::move(base);
  conn->context_ = std::make_unique<SmbcContext>();
  SmbcContext& c = *conn->context_;
  c.login = login;
  c.ctx = Smbc().new_context();
  if (c.ctx == nullptr) return std::unexpected(ErrnoError("smbc_new_context"));
  Smbc().setDebug(c.ctx, 0);
  Smbc().setOptionProtocols(c.ctx, "SMB2_02", "SMB3");
  Smbc().setOptionUseKerberos(c.ctx, 0);
  Smbc().setOptionUseCCache(c.ctx, 0);
  Smbc().setOptionFallbackAfterKerberos(c.ctx, 1);
  // A refused login must fail, not quietly come back as an anonymous session.
  Smbc().setOptionNoAutoAnonymousLogin(c.ctx, 1);
  Smbc().setTimeout(c.ctx, static_cast<int>(std::max<int64_t>(1, timeout.count())));
  Smbc().setFunctionAuthDataWithContext(c.ctx, Authenticate);
  Smbc().setOptionUserData(c.ctx, &c.login);
  if (Smbc().init_context(c.ctx) == nullptr) {
    const int err = errno;
    Smbc().free_context(c.ctx, 1);
    c.ctx = nullptr;
    return std::unexpected(ErrnoError("smbc_init_context", err));
  }
  return conn;
}

SmbcConnection::~SmbcConnection() = default;

Result<std::vector<std::string>> SmbcConnection::ShareNames() {
  LibraryLock lock(LibraryMutex());
  SmbcContext& c = *context_;
  SMBCFILE* dir = Smbc().getFunctionOpendir(c.ctx)(c.ctx, (base_ + "/").c_str());
  if (dir == nullptr) return std::unexpected(c.Failed("opendir"));
  std::vector<std::string> names;
  auto next = Smbc().getFunctionReaddir(c.ctx);
  for (const smbc_dirent* entry = next(c.ctx, dir); entry != nullptr; entry = next(c.ctx, dir)) {
    if (entry->smbc_type == SMBC_PRINTER_SHARE) continue;
    if (entry->smbc_type == SMBC_FILE_SHARE || entry->smbc_type == SMBC_IPC_SHARE ||
        entry->smbc_type == SMBC_COMMS_SHARE) {
      names.emplace_back(entry->name);
    }
  }
  Smbc().getFunctionClosedir(c.ctx)(c.ctx, dir);
  return names;
}

std::unique_ptr<Share> SmbcConnection::Mount(const std::string& share) {
  return std::make_unique<SmbcShare>(shared_from_this(), base_ + "/" + EscapeElement(share));
}

}  // namespace moxel::smbfs
