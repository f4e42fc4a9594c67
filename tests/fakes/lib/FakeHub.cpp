#include "fakes/lib/FakeHub.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> TRecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (SameNoCase(key, name)) return value;
  return std::nullopt;
}

char GeneratedByte(int64_t i) {
  // Not a multiple of common block sizes, so a misplaced block shows.
  return static_cast<char>('a' + (i % 251) % 26 + ((i / 251) % 2));
}

std::string GeneratedBody(int64_t size) {
  std::string body(static_cast<std::size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) body[static_cast<std::size_t>(i)] = GeneratedByte(i);
  return body;
}

struct TFakeHub::TImpl {
  httplib::Server Server;
  std::thread Thread;
  mutable std::mutex Mutex;
  std::condition_variable StopSignal;
  bool Stopping = false;
  std::map<std::string, TFakeReply> Replies;
  std::map<std::string, std::function<TFakeReply(const TRecordedRequest&)>> Handlers;
  std::vector<TRecordedRequest> Requests;

  // Waits `delay`; false when the hub is being stopped.
  bool Pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(Mutex);
    return !StopSignal.wait_for(lock, delay, [this] { return Stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    TRecordedRequest recorded;
    recorded.Method = req.method;
    recorded.Path = req.path;
    recorded.Target = req.target;
    for (const auto& [name, value] : req.headers) recorded.Headers.emplace_back(name, value);

    std::optional<TFakeReply> found;
    std::function<TFakeReply(const TRecordedRequest&)> handler;
    {
      std::lock_guard lock(Mutex);
      Requests.push_back(recorded);
      if (auto h = Handlers.find(req.path); h != Handlers.end()) handler = h->second;
      else if (auto r = Replies.find(req.path); r != Replies.end()) found = r->second;
    }
    if (handler) found = handler(recorded);
    if (!found) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    const TFakeReply reply = *found;
    if (!Pause(reply.HeaderDelay)) {
      res.status = 503;
      return;
    }
    res.status = reply.Status;
    for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
    if (!reply.Location.empty()) res.set_header("Location", reply.Location);
    SetBody(reply, res);
  }

  void SetBody(const TFakeReply& reply, httplib::Response& res) {
    const bool generated = reply.GeneratedSize >= 0;
    const int64_t total = generated ? reply.GeneratedSize : static_cast<int64_t>(reply.Body.size());
    const bool plain = !generated && reply.DropAfter < 0 && reply.ChunkDelay.count() == 0;
    if (plain && reply.Mode == TBodyMode::Length) {
      if (reply.Status == 204 || reply.Status == 304 || (reply.Status < 200)) return;
      res.set_content(reply.Body, reply.ContentType);
      return;
    }
    auto body = std::make_shared<std::string>(generated ? std::string() : reply.Body);
    // Writes the piece starting at `offset`; false to drop the connection.
    auto writePiece = [this, reply, body, generated, total](std::size_t offset,
                                                             httplib::DataSink& sink) {
      const auto at = static_cast<int64_t>(offset);
      if (reply.DropAfter >= 0 && at >= reply.DropAfter) return false;
      if (at > 0 && !Pause(reply.ChunkDelay)) return false;
      int64_t length = std::min<int64_t>(static_cast<int64_t>(reply.ChunkSize), total - at);
      if (reply.DropAfter >= 0) length = std::min(length, reply.DropAfter - at);
      if (length <= 0) return true;
      if (generated) {
        std::string piece(static_cast<std::size_t>(length), '\0');
        for (int64_t i = 0; i < length; ++i)
          piece[static_cast<std::size_t>(i)] = GeneratedByte(at + i);
        return sink.write(piece.data(), piece.size());
      }
      return sink.write(body->data() + offset, static_cast<std::size_t>(length));
    };
    switch (reply.Mode) {
      case TBodyMode::Length:
        res.set_content_provider(
            static_cast<std::size_t>(total), reply.ContentType,
            [writePiece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return writePiece(offset, sink);
            });
        break;
      case TBodyMode::NoLength:
      case TBodyMode::Chunked: {
        auto provider = [writePiece, total](std::size_t offset, httplib::DataSink& sink) {
          if (static_cast<int64_t>(offset) >= total) {
            sink.done();
            return true;
          }
          return writePiece(offset, sink);
        };
        if (reply.Mode == TBodyMode::Chunked)
          res.set_chunked_content_provider(reply.ContentType, provider);
        else
          res.set_content_provider(reply.ContentType, provider);
        break;
      }
    }
  }
};

TFakeHub::TFakeHub() : FImpl(std::make_unique<TImpl>()) {
  TImpl& impl = *FImpl;
  impl.Server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.Handle(req, res);
  });
  // One request per connection: a body without a length then ends when the server
  // closes, not when a keep-alive wait runs out.
  impl.Server.set_keep_alive_max_count(1);
  FPort = impl.Server.bind_to_any_port("127.0.0.1");
  if (FPort <= 0) throw std::runtime_error("TFakeHub: no free port on 127.0.0.1");
  impl.Thread = std::thread([&impl] { impl.Server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so the destructor works.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl.Server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

TFakeHub::~TFakeHub() {
  {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->Stopping = true;
  }
  FImpl->StopSignal.notify_all();
  FImpl->Server.stop();
  if (FImpl->Thread.joinable()) FImpl->Thread.join();
}

std::string TFakeHub::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

void TFakeHub::Serve(const std::string& path, TFakeReply reply) {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Handlers.erase(path);
  FImpl->Replies[path] = std::move(reply);
}

void TFakeHub::Serve(const std::string& path,
                     std::function<TFakeReply(const TRecordedRequest&)> handler) {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Replies.erase(path);
  FImpl->Handlers[path] = std::move(handler);
}

void TFakeHub::ServeJson(const std::string& path, const std::string& json, int status) {
  TFakeReply reply;
  reply.Status = status;
  reply.ContentType = "application/json; charset=utf-8";
  reply.Body = json;
  Serve(path, std::move(reply));
}

void TFakeHub::ServeStatus(const std::string& path, int status, const std::string& body) {
  TFakeReply reply;
  reply.Status = status;
  reply.ContentType = "text/plain";
  reply.Body = body;
  Serve(path, std::move(reply));
}

void TFakeHub::ServeFile(const std::string& path, const std::string& content, TBodyMode mode) {
  TFakeReply reply;
  reply.Body = content;
  reply.Mode = mode;
  Serve(path, std::move(reply));
}

std::string TFakeHub::ServeRedirectChain(const std::string& prefix, int hops,
                                         const std::string& target, int status) {
  for (int i = 0; i < hops; ++i) {
    TFakeReply reply;
    reply.Status = status;
    reply.ContentType = "text/plain";
    reply.Location = Url(i + 1 < hops ? prefix + std::to_string(i + 1) : target);
    Serve(prefix + std::to_string(i), std::move(reply));
  }
  return hops > 0 ? prefix + "0" : target;
}

void TFakeHub::ServeGenerated(const std::string& path, int64_t size, std::size_t chunkSize) {
  TFakeReply reply;
  reply.GeneratedSize = size;
  reply.ChunkSize = chunkSize;
  Serve(path, std::move(reply));
}

std::vector<TRecordedRequest> TFakeHub::Requests() const {
  std::lock_guard lock(FImpl->Mutex);
  return FImpl->Requests;
}

std::vector<TRecordedRequest> TFakeHub::RequestsFor(const std::string& path) const {
  std::vector<TRecordedRequest> result;
  std::lock_guard lock(FImpl->Mutex);
  for (const auto& request : FImpl->Requests)
    if (request.Path == path) result.push_back(request);
  return result;
}

void TFakeHub::ClearRequests() {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Requests.clear();
}

TRawHttpServer::TRawHttpServer(std::string rawResponse) : FResponse(std::move(rawResponse)) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) throw std::runtime_error("TRawHttpServer: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(FListenFd);
    throw std::runtime_error("TRawHttpServer: cannot listen on 127.0.0.1");
  }
  FPort = ntohs(address.sin_port);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC);
  FThread = std::thread([this] { Run(); });
}

TRawHttpServer::~TRawHttpServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(FWakeFd, &one, sizeof one);
  FThread.join();
  ::close(FWakeFd);
  ::close(FListenFd);
}

std::string TRawHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

void TRawHttpServer::Run() {
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int client = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the request head, then answer.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{client, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      if (::poll(in, 2, 5000) <= 0 || in[1].revents) break;
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t sent = 0;
    while (sent < FResponse.size()) {
      const ssize_t n =
          ::send(client, FResponse.data() + sent, FResponse.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

namespace {
using nlohmann::json;
}

std::string ReleaseListJson(const std::vector<TFakeRelease>& releases) {
  json list = json::array();
  for (const auto& release : releases) {
    json assets = json::array();
    for (const auto& asset : release.Assets) {
      json item = {{"name", asset.Name}, {"size", asset.Size}};
      if (!asset.DownloadUrl.empty()) item["browser_download_url"] = asset.DownloadUrl;
      assets.push_back(item);
    }
    list.push_back({{"tag_name", release.Tag}, {"assets", assets}});
  }
  return list.dump();
}

std::string HfModelsJson(const std::vector<TFakeModel>& models) {
  json list = json::array();
  for (const auto& model : models)
    list.push_back({{"id", model.Id}, {"downloads", model.Downloads}, {"likes", model.Likes}});
  return list.dump();
}

std::string HfTreeJson(const std::vector<TFakeTreeEntry>& entries) {
  json list = json::array();
  for (const auto& entry : entries)
    list.push_back({{"type", entry.Type}, {"path", entry.Path}, {"size", entry.Size}});
  return list.dump();
}
