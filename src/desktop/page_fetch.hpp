// The pages' HTTP fetch: a request opened by one command, sent by the next, its body read back in
// pieces as it arrives (so a server-sent event stream reaches the page while it runs), and either
// step cancelled. The access table has already held the URL against the fetch scope.
//
// Commands and answers:
//   plugin:http|fetch            {clientConfig:{method, url, headers:[[name, value]...], data}} -> request id
//   plugin:http|fetch_send       {rid} -> {status, statusText, url, headers:[[name, value]...], rid}
//   plugin:http|fetch_read_body  {rid} -> the bytes that arrived since the last read and one more
//                                          number: 0 while more may come, 1 with the last piece
//   plugin:http|fetch_cancel     {rid} -> null (ends the exchange wherever it is)
//   plugin:http|fetch_cancel_body{rid} -> null (stops reading the body)
// A request id belongs to the window that opened it; to every other window it does not exist.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/desktop.hpp"
#include "net/http_client.hpp"

namespace fenlo::desktop {

// The most body bytes kept for a page that has not read them yet; the transfer waits beyond it.
inline constexpr std::size_t kFetchBufferLimit = 1024 * 1024;

class PageFetches {
 public:
  using RunBlocking = std::function<void(std::function<void()>)>;
  // Transfers run through `run_blocking`, never on the thread that delivers commands.
  explicit PageFetches(RunBlocking run_blocking);
  PageFetches(net::Client client, RunBlocking run_blocking);
  // Ends every open transfer.
  ~PageFetches();
  PageFetches(const PageFetches&) = delete;
  PageFetches& operator=(const PageFetches&) = delete;

  // Answers one of the five commands above and returns true; false for every other name.
  bool dispatch(InvokeRequest& request);

  // Requests still open (opened and neither read to the end nor cancelled).
  std::size_t open_requests() const;

  struct Exchange;

 private:
  void open(InvokeRequest& request);
  void send(InvokeRequest& request);
  void read_body(InvokeRequest& request);
  void cancel(InvokeRequest& request, bool body_only);
  std::shared_ptr<Exchange> find(const InvokeRequest& request, std::uint64_t& rid);
  void forget(std::uint64_t rid);

  net::Client client_;
  RunBlocking run_blocking_;
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Exchange>> open_;
};

}  // namespace fenlo::desktop
