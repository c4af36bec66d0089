// Test support for the updaters: a loopback HTTP server with canned answers, archives written by
// libarchive, temporary folders and the engine log's lines.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_testing.h"

#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/updater/fetch.h"
#include "log/log.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::component::updater::testing {

namespace fs = std::filesystem;

struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  // Called before answering (on the connection's thread), e.g. to hold the answer back.
  std::function<void()> before;
};

struct Request {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One thread per connection; every answer closes its connection.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, which Url reads back. The accept thread starts in the
  // body, not in the initializer list, because it uses conns_, mu_ and the containers declared
  // after thread_.
  TestServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The accept call blocks, so stop_ is set first and a throwaway connection then wakes it. The
  // accept thread is joined before conns_ is walked, as it is the one that adds to it. A before
  // hook that never returns would hang the last loop.
  ~TestServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  // Returns a copy taken under the lock. Count relies on that and takes no lock itself, since mu_
  // is not recursive.
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (auto& r : Requests()) n += r.path == path;
    return n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stop_) return;
      conns_.emplace_back([this, s] { Serve(*s); });
    }
  }
  void Serve(boost::asio::ip::tcp::socket& s) {
    std::string req;
    char buf[4096];
    boost::system::error_code ec;
    while (req.find("\r\n\r\n") == std::string::npos) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      req.append(buf, n);
    }
    Request r;
    // The path lies between the first two spaces of the request line: "GET /ui HTTP/1.1" has them
    // at 3 and 7, so substr(4, 3) gives "/ui". A query would stay part of the path and of the
    // lookup key.
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    r.path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t at = req.find("\r\n") + 2; at < req.size();) {
      size_t end = req.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      std::string line = req.substr(at, end - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end + 2;
    }
    // A path nobody set gets the 404. The answer is copied out under the lock and its hook runs
    // after the lock is released, so a held answer blocks neither Set nor Requests nor other
    // connections.
    Answer a{404, "404 page not found\n", {}, nullptr};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
    }
    if (a.before) a.before();
    // Only 200 and 304 have a reason phrase of their own; any other status is sent as "Not Found".
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       (a.status == 200   ? "OK"
                        : a.status == 304 ? "Not Modified"
                                          : "Not Found") +
                       "\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n";
    for (auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    boost::asio::write(s, boost::asio::buffer(head + a.body), ec);
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // joined at the end
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

// The engine's HTTP client on a loop of its own (names resolve on a blocking pool of its own).
class FetchLoop {
 public:
  // The returned Fetch works on the executor of loop_, so it must not be used after this object is
  // gone. Members are torn down from the bottom up: the client first, then the pool and the loop
  // it depends on.
  Fetch Get() { return HttpFetch(client_, loop_.GetExecutor()); }

 private:
  runtime::EventLoop loop_{"updater-test"};
  runtime::BlockingPool blocking_{1};
  std::shared_ptr<const http::Client> client_ = std::make_shared<const http::Client>(
      std::make_shared<dialer::Dialer>(
          dialer::NewDialer(dialer::testing::WithTestParts(
              {dialer::WithResolver(dialer::NewSystemResolver(blocking_.GetExecutor()))}))),
      std::make_shared<http::Settings>(), std::make_shared<component::ca::TrustStore>());
};

struct Entry {
  enum Type { kFile, kDir, kSymlink, kHardlink } type = kFile;
  std::string name;
  std::string content;  // file content, or the link's target
  int mode = 0644;
};

// A zip (zip = true) or tar.gz archive of the entries, in order.
inline std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // Room of 4 MiB for the finished archive, allocated on each call; the output has to fit in it.
  // used grows while libarchive writes and is final only after the close, which flushes the end of
  // the archive.
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size is part of the entry's header, which is written before the data.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::kHardlink:
        // A hard link is a regular entry with a link target; no data follows its header.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    archive_write_header(a, en);
    if (e.type == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class TempDir {
 public:
  TempDir() {
    // Process id plus counter keeps the names apart within one process and between test processes
    // running at the same time.
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("updater-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every file under dir with its content, by path relative to dir ("dir/" for folders).
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator does not enter linked folders by default. A folder that does not exist, or an
  // error on the way, ends the walk quietly with what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto rel = fs::relative(it->path(), dir).string();
    // Asked first, because is_directory() follows a link and would list a linked folder as a real
    // one.
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

using orvane::log::testing::LogRecorder;

}  // namespace orvane::component::updater::testing
