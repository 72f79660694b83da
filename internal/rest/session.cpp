#include "internal/rest/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/api/api.h"
#include "internal/api/batch_request.h"
#include "internal/metrics/service_metrics.h"
#include "internal/rest/drain.h"
#include "internal/rest/error_log.h"
#include "internal/rest/raw_header.h"
#include "internal/rest/request_limits.h"
#include "internal/rest/request_body.h"
#include "internal/rest/request_target.h"
#include "internal/rest/response.h"
#include "internal/rest/router.h"
#include "internal/rest/routes.h"
#include "internal/rest/store_read_turn.h"
#include "internal/tls/listener_tls.h"

namespace riskd::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using beast::error_code;

using Request = http::request_parser<RequestBody>::value_type;
using TlsStream = asio::ssl::stream<tcp::socket>;

// What one read may take, as Beast's own reads do.
constexpr std::size_t kMaxReadSize = 65536;
// After the last answer on a connection the server stops sending, then
// reads and drops whatever the client still sends for this long before
// closing: closing with unread bytes would reset the connection and could
// destroy the answer before the client reads it.
constexpr std::chrono::milliseconds kLingerAfterClose(500);
// An answer buffer up to this size is kept from one answer to the next.
constexpr std::size_t kKeptAnswerBytes = 1024;

std::string_view Std(beast::string_view text) { return {text.data(), text.size()}; }

// The status to refuse a request with whose header parsed, or 0.
int HeaderFault(const Request& request) {
  int lengths = 0, encodings = 0, hosts = 0;
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::content_length:
        ++lengths;
        break;
      case http::field::transfer_encoding:
        ++encodings;
        break;
      case http::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  // Any of these gives two readings of where the body ends, which is how
  // requests get smuggled past a proxy in front of the server.
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) return 400;
  if (lengths > 0 &&
      Std(request[http::field::content_length]).find(',') != std::string_view::npos) {
    return 400;
  }
  if (encodings > 0 && !beast::iequals(request[http::field::transfer_encoding], "chunked")) {
    return 400;
  }
  if (hosts > 1 || (request.version() >= 11 && hosts == 0)) return 400;
  return 0;
}

bool ExpectsContinue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

// The answer to every request of a client whose certificate names none of
// the names allowed.
Response ClientNotAllowed() {
  return Response{.status = 403,
                  .headers = {{"Content-Type", api::kJsonContentType}},
                  .body = R"({"error":"client not allowed"})"};
}

tcp::socket& Socket(tcp::socket& stream) { return stream; }
tcp::socket& Socket(TlsStream& stream) { return stream.next_layer(); }

// A connection's stream: the accepted socket itself, or TLS over it with
// the listener's context as the connection found it.
template <typename Stream>
Stream OpenStream(tcp::socket socket, asio::ssl::context* context) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return Stream(std::move(socket), *context);
  } else {
    return socket;
  }
}

// What a routed request asks of its handler.
struct HandlerCall {
  bool batch = false;  // api::RiskScores, else api::RiskScore
  std::string user_id;
  std::string content_type;
  std::string body;
};

// The interim answer that invites a body the route wants.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Stream: tcp::socket, or TlsStream over one. The logic is the same; over
// TLS the connection starts with the handshake, writes only through the
// stream, and ends with TLS's close_notify.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

 public:
  Session(tcp::socket socket, const SessionShared& shared, ConnectionSlot slot)
      : slot_(std::move(slot)),
        open_(metrics::Service().http.open_connections),
        tls_(shared.tls),
        context_(kTls ? tls_->Context() : nullptr),
        socket_(OpenStream<Stream>(std::move(socket), context_.get())),
        strand_(socket_.get_executor()),
        read_pool_(shared.read_pool),
        budget_(shared.header_budget),
        limits_(shared.time_limits),
        routes_(shared.routes),
        buffer_(kOwnHeaderBytes),
        timer_(strand_) {}

  ~Session() {
    if (reserved_ > 0) budget_.Give(reserved_);
    ReleaseHandshake();
    if (Answering(phase_)) RequestEnded();
  }

  void Start() {
    if constexpr (kTls) {
      asio::dispatch(strand_, [self = shared_from_this()] { self->DoHandshake(); });
    } else {
      // Send writes without waiting; the asynchronous operations are not
      // changed by it.
      error_code ignored;
      socket_.non_blocking(true, ignored);
      asio::dispatch(strand_, [self = shared_from_this()] {
        // A fresh connection's header is due from the accept on.
        self->BeginRequest(Phase::kHeader);
      });
    }
  }

 private:
  // What the connection waits for; each has its time limit.
  enum class Phase {
    kIdle,     // the first byte of a request after an answer
    kHeader,   // the rest of its header
    kBody,     // its body
    kHandler,  // the handler's answer: the store's busy timeout bounds it
    kWrite,    // the client taking the answer
    kClosed,
  };

  // Over TLS, whether a reload has replaced the context this connection
  // was accepted under (listener_tls.h); never for plain HTTP.
  bool ContextReplaced() const {
    if constexpr (kTls) {
      return !tls_->IsCurrent(context_);
    } else {
      return false;
    }
  }

  // The handshake is due within the first header's time, from the accept
  // on: a client that stalls in it holds the connection no longer than one
  // that stalls in its header.
  void DoHandshake() {
    if (!budget_.TryTake(kHandshakeBytes)) return CloseNow();
    handshake_reserved_ = true;
    EnterPhase(Phase::kHeader);
    socket_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](error_code error) {
                              self->OnHandshake(error);
                            });
  }

  void OnHandshake(error_code error) {
    ReleaseHandshake();
    if (phase_ == Phase::kClosed) return;
    // TLS has sent its alert, if it has one; no HTTP answer is possible.
    if (error) return Linger();
    // The name is checked once per connection, before any request is read,
    // so a refused client never reaches the router, let alone the store.
    client_allowed_ = tls_->Admit(SSL_get0_peer_certificate(socket_.native_handle()));
    PrepareRequest();
    DoReadRawHeader();  // still within the deadline the handshake began
  }

  // The handshake has ended (or never started): OpenSSL gives its buffers
  // back as it goes idle, and the budget gets its bytes back.
  void ReleaseHandshake() {
    if (std::exchange(handshake_reserved_, false)) budget_.Give(kHandshakeBytes);
  }

  void BeginRequest(Phase phase) {
    PrepareRequest();
    EnterPhase(phase);
    DoReadRawHeader();
  }

  void PrepareRequest() {
    parser_.emplace();
    // JudgeHeader enforces the limit; the parser's looser count never
    // comes into play.
    parser_->header_limit(kHeaderLimit);
    // Bodies are dropped as they arrive, so none is too large. (Not
    // boost::none: Beast 1.74 then refuses every Content-Length body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    header_scanned_ = 0;
    route_ = metrics::HttpRoute::kOther;
    routed_.reset();
    // Bytes of it already here: it started when they came, near enough.
    request_started_ = buffer_.size() > 0 ? Clock::now() : Clock::time_point();
  }

  // A request counts as unanswered (drain.h) from its header on until its
  // answer is written or the connection is gone.
  static bool Answering(Phase phase) {
    return phase == Phase::kBody || phase == Phase::kHandler || phase == Phase::kWrite;
  }

  void EnterPhase(Phase phase) {
    if (Answering(phase) != Answering(phase_)) {
      Answering(phase) ? RequestStarted() : RequestEnded();
    }
    phase_ = phase;
    switch (phase) {
      case Phase::kIdle:
        return SetDeadline(limits_.idle);
      case Phase::kHeader:
        return SetDeadline(limits_.header);
      case Phase::kBody:
        return SetDeadline(limits_.body);
      case Phase::kWrite:
        return SetDeadline(limits_.write);
      case Phase::kHandler:
        // A wait that ends meanwhile is ignored; Send sets the next.
        deadline_ = Clock::time_point::max();
        return;
      case Phase::kClosed:
        deadline_ = Clock::time_point::max();
        timer_armed_ = false;
        timer_.cancel();
        return;
    }
  }

  // Every request moves the deadline three times, mostly later (header,
  // then write, then idle). Setting a timer anew costs a cancelled wait
  // run through the queue and a new one in the timer queue, so the one
  // wait kept outstanding is moved only when the deadline comes earlier
  // than it; a wait that ends before the deadline is set again for it.
  void SetDeadline(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (!timer_armed_ || timer_.expiry() > deadline_) ArmTimer();
  }

  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);  // cancels the wait outstanding, if any
    timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](
                          error_code error) { self->OnTimer(error, generation); });
  }

  void OnTimer(error_code error, std::uint64_t generation) {
    // Cancelled, or ended just before it was set anew: a later wait is
    // outstanding.
    if (error || generation != timer_generation_) return;
    timer_armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;  // closed, or in the handler
    if (Clock::now() < deadline_) return ArmTimer();
    CloseNow();
  }

  // Gathers the header in buffer_ and judges it (raw_header.h); the parser
  // then takes the same bytes from buffer_.
  void DoReadRawHeader() {
    const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    switch (JudgeHeader(received, header_scanned_, kHeaderLimit)) {
      case HeaderVerdict::kComplete:
        return DoParseHeader();
      case HeaderVerdict::kTooLarge:
        return Refuse(431);
      case HeaderVerdict::kObsFold:
      case HeaderVerdict::kBadStart:
        return Refuse(400);
      case HeaderVerdict::kNeedMore:
        break;
    }
    header_scanned_ = received.size();
    if (buffer_.size() >= buffer_.max_size()) return DoGrowHeaderRoom();
    socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kMaxReadSize)),
        [self = shared_from_this()](error_code error, size_t n) { self->OnHeaderBytes(error, n); });
  }

  void OnHeaderBytes(error_code error, size_t n) {
    if (phase_ == Phase::kClosed) return;
    buffer_.commit(n);
    if (n > 0 && request_started_ == Clock::time_point()) request_started_ = Clock::now();
    // The client left or the connection broke before a whole header came:
    // no answer, as the parser would give none. (Not handed to the parser:
    // a second read after the end waits for an event epoll never sends.)
    if (error) return Close();
    if (phase_ == Phase::kIdle) EnterPhase(Phase::kHeader);
    DoReadRawHeader();
  }

  // The header fills the room it has: double it out of the budget, or wait
  // for the budget without reading, so that what the client sends
  // meanwhile stays in the kernel's socket buffer.
  void DoGrowHeaderRoom() {
    const size_t room = buffer_.max_size();
    const size_t more = std::min(room, kHeaderLimit - room);
    if (budget_.TryTake(more)) return OnHeaderRoomGranted(more);
    waiting_for_budget_ = budget_.Wait(more, [self = shared_from_this(), more] {
      asio::post(self->strand_, [self, more] { self->OnHeaderRoomGranted(more); });
    });
  }

  void OnHeaderRoomGranted(size_t more) {
    waiting_for_budget_.reset();
    reserved_ += more;
    if (phase_ == Phase::kClosed) return ReleaseBuffers();
    buffer_.max_size(kOwnHeaderBytes + reserved_);
    DoReadRawHeader();
  }

  // The scan found the header's end in buffer_, so the parser mostly takes
  // it at once, here, rather than through an asynchronous read whose
  // completion would wait a turn of the queue. Beast asking for more bytes
  // (the scan and the parser disagree on where the header ends) leaves it to
  // that read, which goes on from what this put took.
  void DoParseHeader() {
    error_code error;
    buffer_.consume(parser_->put(buffer_.data(), error));
    if (error != http::error::need_more) return OnReadHeader(error);
    parser_busy_ = true;
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, size_t) { self->OnReadHeader(error); });
  }

  void OnReadHeader(error_code error) {
    parser_busy_ = false;
    if (phase_ == Phase::kClosed) return ReleaseBuffers();
    if (error) return OnReadError(error);
    // A request begun after a reload replaced the connection's TLS context
    // is not answered: its client was admitted by a CA or certificate that
    // may since have been revoked. It reconnects and is judged afresh.
    if (ContextReplaced()) return Close();
    // The header's bytes are parsed: what is left is the body or the next
    // request. (The budget still covers the parsed fields until Answer.)
    ShrinkLargeBuffer();
    const Request& request = parser_->get();
    if (const int status = HeaderFault(request); status != 0) return Refuse(status);
    RouteHeader();
    const bool keep_body =
        routed_.has_value() && std::holds_alternative<RiskScoresRoute>(routed_->decision);
    if (keep_body) {
      // A body that says it is too large is refused before it is read.
      if (const auto length = parser_->content_length();
          length && *length > api::kMaxBatchBodyBytes) {
        return RefuseWith(FromReply(api::RefuseBatch(api::BadBatch::kBodyTooLarge)));
      }
      parser_->get().body().keep_limit = api::kMaxBatchBodyBytes;
    }
    if (parser_->is_done()) return Answer();
    EnterPhase(Phase::kBody);
    if (ExpectsContinue(request)) {
      if (keep_body) return DoSendContinue();
      // The handler does not want the body, so no "100 Continue" invites
      // it: the answer goes out now and the connection closes after it, as
      // the client may still send the body or not.
      close_after_answer_ = true;
      return Answer();
    }
    DoReadBody();
  }

  void DoSendContinue() {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code error, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (error) return self->Close();
                        self->DoReadBody();
                      });
  }

  void DoReadBody() {
    parser_busy_ = true;
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code error, size_t) { self->OnReadBody(error); });
  }

  void OnReadBody(error_code error) {
    parser_busy_ = false;
    if (phase_ == Phase::kClosed) return ReleaseBuffers();
    if (error) return OnReadError(error);
    Answer();
  }

  // A request that cannot be parsed gets the HTTP layer's answer; a
  // connection that ended or failed gets none.
  void OnReadError(error_code error) {
    if (error == http::error::header_limit) return Refuse(431);
    if (error == http::error::body_limit) {
      return RefuseWith(FromReply(api::RefuseBatch(api::BadBatch::kBodyTooLarge)));
    }
    const bool parse_error =
        error.category() == http::make_error_code(http::error::end_of_stream).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message;
    if (parse_error) return Refuse(400);
    Close();
  }

  // Routing needs the header alone, so it runs as soon as the header is
  // parsed: a route that wants the body (and its limit) is then known
  // before the body is read. Not for a client refused by name, nor for
  // OPTIONS *, nor for a target that does not parse (Answer refuses it).
  void RouteHeader() {
    const Request& request = parser_->get();
    if (!client_allowed_) return;
    if (request.method() == http::verb::options && request.target() == "*") return;
    Result<RequestTarget> target = ParseRequestTarget(Std(request.target()));
    if (!target.ok()) return;
    // HEAD is routed as GET so that it gets GET's headers, Content-Length
    // included; the wire form then leaves the body out.
    const bool head = request.method() == http::verb::head;
    const std::string_view method = head ? "GET" : Std(request.method_string());
    routed_ = routes_.Route(method, target.value());
    route_ = routed_->route;
  }

  void Answer() {
    const Request& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    if (!request.keep_alive()) close_after_answer_ = true;
    if (!client_allowed_) {
      close_after_answer_ = true;
      ReleaseRequest();
      return Send(ClientNotAllowed());
    }
    if (request.method() == http::verb::options && request.target() == "*") {
      ReleaseRequest();
      return Send(Response{});  // the router never sees it
    }
    if (!routed_) return Refuse(400);
    RouteDecision decision = std::move(routed_->decision);
    routed_.reset();
    HandlerCall call;
    if (std::holds_alternative<RiskScoresRoute>(decision)) {
      call.batch = true;
      call.content_type = std::string(Std(request[http::field::content_type]));
      call.body = std::move(parser_->get().body().kept);
    }
    ReleaseRequest();
    if (auto* route = std::get_if<RiskScoreRoute>(&decision)) {
      call.user_id = std::move(route->user_id);
      return CallHandler(std::move(call));
    }
    if (call.batch) return CallHandler(std::move(call));
    Send(std::get<Response>(decision));
  }

  // The handler runs here while this I/O thread's turn holds the store's
  // read lock, so its reads cannot wait; otherwise on the read pool, where
  // they may wait for the lock without stalling other connections.
  void CallHandler(HandlerCall call) {
    EnterPhase(Phase::kHandler);
    if (StoreReadLockHeldThisTurn(strand_)) return Deliver(RunHandler(call));
    read_pool_.Post([self = shared_from_this(), call = std::move(call)] {
      asio::post(self->strand_,
                 [self, outcome = self->RunHandler(call)] { self->Deliver(outcome); });
    });
  }

  // The handler's answer, or what it threw. No socket operation is pending
  // while it runs, on whichever thread.
  struct HandlerFault {
    std::string what;
  };
  using HandlerOutcome = std::variant<Response, HandlerFault>;

  HandlerOutcome RunHandler(const HandlerCall& call) {
    try {
      if (call.batch) return FromReply(api::RiskScores(call.content_type, call.body));
      return FromReply(api::RiskScore(call.user_id));
    } catch (const std::exception& e) {
      return HandlerFault{e.what()};
    }
  }

  void Deliver(const HandlerOutcome& outcome) {
    if (const auto* response = std::get_if<Response>(&outcome)) return Send(*response);
    OnHandlerFault(std::get<HandlerFault>(outcome).what);
  }

  void OnHandlerFault(const std::string& fault) {
    std::ostringstream client;
    error_code ignored;
    client << Socket(socket_).remote_endpoint(ignored);
    WriteErrorLine("http: panic serving " + client.str() + ": " + fault);
    Close();
  }

  // The HTTP layer's own answer to a request it will not route; the
  // connection closes after it. It counts under no route, even for a
  // request routed from its header.
  void Refuse(int status) {
    route_ = metrics::HttpRoute::kOther;
    RefuseWith(PlainTextError(status));
  }

  // A refusal that closes the connection: nothing after it is read.
  void RefuseWith(const Response& response) {
    close_after_answer_ = true;
    head_ = false;
    version_ = 11;
    buffer_.clear();  // nothing after a refused request is read
    ReleaseRequest();
    Send(response);
  }

  std::string_view ConnectionHeader() const {
    if (close_after_answer_) return version_ >= 11 ? "close" : "";
    return version_ == 10 ? "keep-alive" : "";
  }

  void Send(const Response& response) {
    metrics::Service().http.CountAnswer(route_, response.status);
    EnterPhase(Phase::kWrite);
    // The request in progress at a reload is answered whole, then the
    // connection closes.
    if (Draining() || ContextReplaced()) close_after_answer_ = true;
    out_.clear();
    AppendWireForm(out_, response, WireOptions{.head = head_, .connection = ConnectionHeader()});
    if constexpr (kTls) {
      // A synchronous write could leave a record half sent: TLS writes
      // only through the stream's own asynchronous operation.
      asio::async_write(
          socket_, asio::buffer(out_),
          [self = shared_from_this()](error_code error, size_t) { self->OnWrite(error); });
      return;
    }
    // An answer mostly fits the socket's send buffer: one send, here, and
    // a write only for what does not go out at once.
    error_code error;
    const size_t sent = socket_.write_some(asio::buffer(out_), error);
    if (error == asio::error::would_block || (!error && sent < out_.size())) {
      asio::async_write(
          socket_, asio::buffer(out_) + sent,
          [self = shared_from_this()](error_code error, size_t) { self->OnWrite(error); });
      return;
    }
    // Posted as a write's completion would be: the next request is read
    // after the connections already waiting have had their turn, by when
    // the client has mostly sent it, and pipelined requests are answered
    // one per turn rather than one inside another.
    asio::post(strand_, [self = shared_from_this(), error] { self->OnWrite(error); });
  }

  void OnWrite(error_code error) {
    if (phase_ == Phase::kClosed) return;
    // The usual answer's room stays for the next one.
    if (out_.capacity() > kKeptAnswerBytes) out_ = std::string();
    if (request_started_ != Clock::time_point()) {
      metrics::Service()
          .http.routes[static_cast<size_t>(route_)]
          .duration.Observe(metrics::Nanoseconds(Clock::now() - request_started_));
    }
    // A client that went away is nobody's concern: nothing is logged.
    if (error || close_after_answer_) return Close();
    // Bytes of the next request already here: its header is due from now.
    BeginRequest(buffer_.size() > 0 ? Phase::kHeader : Phase::kIdle);
  }

  // The request's parsed header is no longer needed: its memory goes, and
  // so does the budget that covered it, but for what bytes of a following
  // request the buffer still holds.
  void ReleaseRequest() {
    parser_.reset();
    if (reserved_ == 0) return;  // the usual request: nothing to give back
    ShrinkLargeBuffer();
    const size_t keep = buffer_.capacity() > kOwnHeaderBytes
                            ? std::min(buffer_.capacity() - kOwnHeaderBytes, reserved_)
                            : 0;
    budget_.Give(reserved_ - keep);
    reserved_ = keep;
    buffer_.max_size(kOwnHeaderBytes + reserved_);
  }

  // A buffer within the connection's own bytes stays as it is, so that the
  // usual request costs no allocation; a larger one shrinks to what it holds.
  void ShrinkLargeBuffer() {
    if (buffer_.capacity() > kOwnHeaderBytes) buffer_.shrink_to_fit();
  }

  // Everything buffered goes, and the budget with it.
  void ReleaseBuffers() {
    parser_.reset();
    buffer_ = beast::flat_buffer(kOwnHeaderBytes);
    out_ = std::string();
    if (reserved_ > 0) budget_.Give(std::exchange(reserved_, 0));
  }

  // After the last answer the server stops sending, then reads and drops
  // whatever the client still sends for a while before closing (see
  // kLingerAfterClose). Over TLS it first sends close_notify and waits,
  // as long, for the client's.
  void Close() {
    if (phase_ == Phase::kClosed) return;
    if constexpr (kTls) {
      EnterPhase(Phase::kClosed);
      ReleaseBuffers();
      StartLingerTimer();
      socket_.async_shutdown([self = shared_from_this()](error_code) {
        self->linger_->cancel();
        error_code ignored;
        Socket(self->socket_).close(ignored);
      });
      return;
    }
    Linger();
  }

  // Closes the TCP connection after kLingerAfterClose, reading and
  // dropping what comes meanwhile: also how a failed handshake ends, as
  // TLS can say nothing more then.
  void Linger() {
    EnterPhase(Phase::kClosed);
    ReleaseBuffers();
    error_code ignored;
    Socket(socket_).shutdown(tcp::socket::shutdown_send, ignored);
    StartLingerTimer();
    DoDrain();
  }

  void StartLingerTimer() {
    linger_.emplace(strand_, kLingerAfterClose);
    linger_->async_wait([self = shared_from_this()](error_code) {
      error_code ignored;
      Socket(self->socket_).close(ignored);
    });
  }

  // Past a time limit: the connection goes at once, whatever is pending.
  void CloseNow() {
    if (phase_ == Phase::kClosed) return;
    EnterPhase(Phase::kClosed);
    // A grant that comes after all is given back when it arrives.
    if (waiting_for_budget_) budget_.Cancel(*waiting_for_budget_);
    waiting_for_budget_.reset();
    error_code ignored;
    Socket(socket_).close(ignored);
    // A Beast read still holds the parser and the buffer until its
    // cancelled completion runs; that releases them then.
    if (!parser_busy_) ReleaseBuffers();
  }

  void DoDrain() {
    buffer_.clear();
    Socket(socket_).async_read_some(buffer_.prepare(4096),
                                    [self = shared_from_this()](error_code error, size_t) {
                                      if (!error) return self->DoDrain();
                                      self->linger_->cancel();
                                      error_code ignored;
                                      Socket(self->socket_).close(ignored);
                                    });
  }

  using Clock = std::chrono::steady_clock;

  // Released after the socket is closed (members go in reverse order).
  ConnectionSlot slot_;
  metrics::GaugeHold open_;
  const tls::ListenerTls* const tls_;  // null for plain HTTP
  // The context of this connection's TLS, held as long as the stream uses
  // it, whatever a reload does meanwhile; null for plain HTTP.
  const std::shared_ptr<asio::ssl::context> context_;
  Stream socket_;
  // The socket's executor: one I/O thread's context, which runs the
  // session's handlers one at a time (io_threads.h).
  const typename Stream::executor_type strand_;
  ReadPool& read_pool_;
  HeaderBudget& budget_;
  const TimeLimits limits_;
  const Routes& routes_;

  // Used on strand_ only.
  // Its max_size is kOwnHeaderBytes plus what is reserved_ from budget_.
  beast::flat_buffer buffer_;
  size_t reserved_ = 0;
  bool handshake_reserved_ = false;  // kHandshakeBytes taken from budget_
  std::optional<HeaderBudget::Ticket> waiting_for_budget_;
  std::optional<http::request_parser<RequestBody>> parser_;  // fresh per request
  bool parser_busy_ = false;   // a Beast read of parser_ and buffer_ is pending
  size_t header_scanned_ = 0;  // bytes of buffer_ known to hold no header end
  std::string out_;            // the answer being written
  unsigned version_ = 11;
  bool head_ = false;
  bool close_after_answer_ = false;
  bool client_allowed_ = true;  // false: every request is answered 403
  metrics::HttpRoute route_ = metrics::HttpRoute::kOther;  // the request's, once routed
  std::optional<Routed> routed_;  // from the header until the request is answered
  Clock::time_point request_started_;  // its first byte; zero before it comes
  Phase phase_ = Phase::kHeader;
  // When the current phase ends the connection; max() when none does.
  Clock::time_point deadline_ = Clock::time_point::max();
  // timer_ has a wait outstanding, due at or before deadline_; each wait
  // set carries the generation it was set in.
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  std::optional<asio::steady_timer> linger_;
};

}  // namespace

void StartSession(tcp::socket socket, const SessionShared& shared, ConnectionSlot slot) {
  if (shared.tls != nullptr) {
    std::make_shared<Session<TlsStream>>(std::move(socket), shared, std::move(slot))->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(std::move(socket), shared, std::move(slot))->Start();
  }
}

}  // namespace riskd::rest
