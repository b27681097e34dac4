#include "netstack/tcp_conn.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

namespace dovrelinth::netstack::detail {
namespace {

using boost::system::error_code;

error_code Aborted() { return make_error_code(asio::error::operation_aborted); }

std::string AddrText(const ip_addr_t& ip, std::uint16_t port) {
  char buf[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&ip, buf, sizeof buf);
  for (char* c = buf; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  if (IP_IS_V6_VAL(ip)) return fmt::format("[{}]:{}", buf, port);
  return fmt::format("{}:{}", buf, port);
}

// Hands lwIP back the window for n bytes the reader has taken.
void Recved(struct tcp_pcb* pcb, std::size_t n) {
  while (pcb && n > 0) {
    auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb, k);
    n -= k;
  }
}

// Connections that closed first wait out TIME-WAIT in lwIP for two minutes,
// on a list that every new connection walks whole to find a free local port
// (and every segment for no open connection too). A browser closes
// hundreds of connections a minute: past this many, the oldest go (the
// kernel, too, keeps only so many). Local ports come in turn from sixteen
// thousand, so none comes back within the wait anyway.
constexpr int kMaxTimeWait = 64;

void TrimTimeWait() {
  struct tcp_pcb* last = tcp_tw_pcbs;  // newest first
  for (int i = 1; last && i < kMaxTimeWait; ++i) last = last->next;
  if (!last) return;
  while (struct tcp_pcb* old = last->next) tcp_abort(old);
}

// Every connection starts with this window; it grows with need up to the
// configured maximum (TCP_WND). Not below the 64 KiB the SYN offered.
constexpr std::uint32_t kInitialWindow = 64 * 1024;

}  // namespace

TcpConn::~TcpConn() { FreeRx(); }

// ---- connect -------------------------------------------------------------

void TcpConn::StartConnect(const ip_addr_t& ip, std::uint16_t port, Completion<util::Error> done) {
  core_->PostOr([self = shared_from_this(), ip, port, done = std::move(done)](bool live) mutable {
    if (!live) {
      done(util::Error::New("netstack: network closed"));
      return;
    }
    self->connect_done_ = std::move(done);
    self->ConnectNow(ip, port);
  });
}

void TcpConn::ConnectNow(const ip_addr_t& ip, std::uint16_t port) {
  peer_ = AddrText(ip, port);
  TrimTimeWait();
  pcb_ = tcp_new_ip_type(IP_GET_TYPE(&ip));
  if (!pcb_) {
    state_ = State::kClosed;
    FinishConnect(util::Errorf("dial tcp {}: out of memory", peer_));
    return;
  }
  tcp_arg(pcb_, this);
  tcp_err(pcb_, &TcpConn::OnErr);
  tcp_recv(pcb_, &TcpConn::OnRecv);
  tcp_sent(pcb_, &TcpConn::OnSent);
  tcp_nagle_disable(pcb_);
  // A lost SYN goes again after a second, TCP's initial retransmission
  // time-out, rather than after the three lwIP gives every connection:
  // one lost packet would hold a page's connection that long. Later
  // retries keep lwIP's pace (OnConnectingPoll).
  pcb_->rto = static_cast<s16_t>(1000 / TCP_SLOW_INTERVAL);
  tcp_poll(pcb_, &TcpConn::OnConnectingPoll, 1);
  state_ = State::kConnecting;
  connect_start_ = std::chrono::steady_clock::now();
  core_->AddConn(shared_from_this());
  err_t err = tcp_connect(pcb_, &ip, port, &TcpConn::OnConnected);
  if (err != ERR_OK) {
    DetachPcb();
    state_ = State::kClosed;
    core_->RemoveConn(shared_from_this());
    FinishConnect(util::Errorf("dial tcp {}: {}", peer_, lwip_strerr(err)));
  }
}

void TcpConn::CancelConnect(util::Error why) {
  auto self = shared_from_this();
  core_->Post([self, why = std::move(why)] {
    if (self->state_ != State::kConnecting) return;
    self->DetachPcb();
    self->state_ = State::kClosed;
    self->core_->RemoveConn(self);
    self->FinishConnect(util::Error::Wrap("dial tcp " + self->peer_, why));
  });
}

void TcpConn::FinishConnect(util::Error err) { connect_done_(std::move(err)); }

// Every slow timer tick while connecting: once the first SYN has gone
// again, the next ones keep lwIP's three seconds apart.
err_t TcpConn::OnConnectingPoll(void*, struct tcp_pcb* pcb) {
  if (pcb->state == SYN_SENT && pcb->nrtx == 0) return ERR_OK;
  if (pcb->state == SYN_SENT) pcb->rto = static_cast<s16_t>(3000 / TCP_SLOW_INTERVAL);
  tcp_poll(pcb, nullptr, 0);
  return ERR_OK;
}

err_t TcpConn::OnConnected(void* arg, struct tcp_pcb* pcb, err_t) {
  tcp_poll(pcb, nullptr, 0);
  auto* self = static_cast<TcpConn*>(arg);
  if (!self || self->state_ != State::kConnecting) return ERR_OK;
  self->state_ = State::kOpen;
  self->StartWindow();
  self->FinishConnect({});
  return ERR_OK;
}

// Called before lwIP acknowledges the peer's SYN, so the first window the
// peer sees after the SYN's is already the small one.
void TcpConn::StartWindow() {
  const auto now = std::chrono::steady_clock::now();
  // Without window scaling the window cannot exceed 64 KiB anyway.
  if (!(pcb_->flags & TF_WND_SCALE) || pcb_->rcv_wnd <= kInitialWindow) return;
  withheld_ = pcb_->rcv_wnd - kInitialWindow;
  pcb_->rcv_wnd = kInitialWindow;
  pcb_->rcv_ann_wnd = kInitialWindow;
  window_ = ReceiveWindow({kInitialWindow, kInitialWindow + withheld_, pcb_->mss});
  window_.OnHandshake(now - connect_start_);
}

// ---- lwIP callbacks ------------------------------------------------------

err_t TcpConn::OnRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  auto keep = self->shared_from_this();
  if (!p) {
    self->rx_eof_ = true;
  } else {
    // Held until read; the window stays closed by this much until then.
    self->rx_.push_back(p);
    self->core_->Buffered(p->tot_len);
    if (self->pcb_) self->window_.OnArrived(std::chrono::steady_clock::now(), self->pcb_->rcv_nxt);
  }
  self->FillRead();
  return ERR_OK;
}

err_t TcpConn::OnSent(void* arg, struct tcp_pcb* pcb, u16_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) return ERR_OK;
  auto keep = self->shared_from_this();
  if (pcb &&
      self->recovery_.OnAcked(pcb->lastack, pcb->unacked != nullptr, (pcb->flags & TF_RTO) != 0)) {
    // lwIP sends it with its next output, at the end of this input.
    if (tcp_rexmit(pcb) == ERR_OK) tcp_set_flags(pcb, TF_INFR);
  }
  self->PumpWrite();
  return ERR_OK;
}

void TcpConn::OnErr(void* arg, err_t err) {
  auto* self = static_cast<TcpConn*>(arg);
  if (!self) return;
  auto keep = self->shared_from_this();
  self->pcb_ = nullptr;  // lwIP has freed it
  self->core_->RemoveConn(keep);
  if (self->state_ == State::kConnecting) {
    self->state_ = State::kClosed;
    const char* why = err == ERR_RST    ? "connection refused"
                      : err == ERR_ABRT ? "connection timed out"
                                        : lwip_strerr(err);
    auto code = err == ERR_RST    ? make_error_code(asio::error::connection_refused)
                : err == ERR_ABRT ? make_error_code(asio::error::timed_out)
                                  : make_error_code(asio::error::connection_aborted);
    self->FinishConnect(
        util::Error::FromCode(code, fmt::format("dial tcp {}: {}", self->peer_, why)));
    return;
  }
  if (err == ERR_CLSD) {
    // Both directions finished normally; what is queued can still be read.
    self->rx_eof_ = true;
    self->state_ = State::kClosed;
    self->FillRead();
    if (self->write_done_) self->Fail(make_error_code(asio::error::broken_pipe));
    return;
  }
  self->state_ = State::kClosed;
  self->Fail(err == ERR_RST ? make_error_code(asio::error::connection_reset)
                            : make_error_code(asio::error::connection_aborted));
}

// ---- reading ---------------------------------------------------------------

void TcpConn::StartRead(asio::mutable_buffer buf, Completion<net::IoResult> done) {
  core_->PostOr([self = shared_from_this(), buf, done = std::move(done)](bool live) mutable {
    if (!live) {
      done(net::IoResult{Aborted(), 0});
      return;
    }
    if (self->read_done_) {
      done(net::IoResult{make_error_code(asio::error::in_progress), 0});
      return;
    }
    self->read_buf_ = buf;
    self->read_done_ = std::move(done);
    self->FillRead();
  });
}

void TcpConn::FillRead() {
  if (!read_done_) return;
  if (!rx_.empty()) {
    auto* dst = static_cast<std::uint8_t*>(read_buf_.data());
    std::size_t want = read_buf_.size();
    std::size_t n = 0;
    while (n < want && !rx_.empty()) {
      struct pbuf* p = rx_.front();
      std::size_t avail = p->tot_len - rx_off_;
      auto k = static_cast<u16_t>(std::min(avail, want - n));
      pbuf_copy_partial(p, dst + n, k, static_cast<u16_t>(rx_off_));
      n += k;
      rx_off_ += k;
      if (rx_off_ == p->tot_len) {
        rx_.pop_front();
        rx_off_ = 0;
        pbuf_free(p);
      }
    }
    core_->Unbuffered(n);
    std::size_t grow = 0;
    if (withheld_ > 0 && core_->WindowsMayGrow()) {
      grow = std::min<std::size_t>(window_.OnRead(std::chrono::steady_clock::now(), n), withheld_);
      withheld_ -= static_cast<std::uint32_t>(grow);
    }
    Recved(pcb_, n + grow);
    read_done_(net::IoResult{{}, n});
    return;
  }
  if (err_) {
    read_done_(net::IoResult{err_, 0});
  } else if (rx_eof_) {
    read_done_(net::IoResult{make_error_code(asio::error::eof), 0});
  }
}

// ---- writing ---------------------------------------------------------------

void TcpConn::StartWrite(asio::const_buffer buf, Completion<net::IoResult> done) {
  core_->PostOr([self = shared_from_this(), buf, done = std::move(done)](bool live) mutable {
    if (!live) {
      done(net::IoResult{Aborted(), 0});
      return;
    }
    if (self->write_done_) {
      done(net::IoResult{make_error_code(asio::error::in_progress), 0});
      return;
    }
    if (self->err_) {
      done(net::IoResult{self->err_, 0});
      return;
    }
    if (self->shut_wr_ || self->shut_wr_pending_ || !self->pcb_) {
      done(net::IoResult{make_error_code(asio::error::broken_pipe), 0});
      return;
    }
    self->write_data_ = static_cast<const std::uint8_t*>(buf.data());
    self->write_len_ = buf.size();
    self->write_off_ = 0;
    self->write_done_ = std::move(done);
    self->PumpWrite();
  });
}

void TcpConn::PumpWrite() {
  if (!write_done_ || !pcb_) return;
  bool queued = false;
  while (write_off_ < write_len_) {
    // lwIP accepts what fits in its send buffer; the rest waits for ACKs.
    std::size_t room = tcp_sndbuf(pcb_);
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) break;
    auto n = static_cast<u16_t>(std::min({write_len_ - write_off_, room, std::size_t{0xFFFF}}));
    err_t err = tcp_write(pcb_, write_data_ + write_off_, n, TCP_WRITE_FLAG_COPY);
    if (err == ERR_MEM) break;
    if (err != ERR_OK) {
      Fail(make_error_code(asio::error::connection_aborted));
      return;
    }
    write_off_ += n;
    queued = true;
  }
  if (queued) tcp_output(pcb_);
  if (write_off_ == write_len_) {
    std::size_t n = write_len_;
    write_data_ = nullptr;
    write_done_(net::IoResult{{}, n});
    if (shut_wr_pending_) ShutdownWriteNow();
  }
}

void TcpConn::BeforeInput(std::size_t payload) {
  if (!pcb_) return;
  recovery_.BeforeInput((pcb_->flags & TF_INFR) != 0, (pcb_->flags & TF_RTO) != 0, pcb_->snd_nxt);
  // lwIP acknowledges every second segment at once (a delayed ACK pending
  // turns into one sent now). In a burst taken in together that is an
  // encrypted datagram per two segments, all but the last of them stale
  // by the time they leave; the kernel's receive offload likewise answers
  // a burst with one ACK. So within a burst the pending ACK stays delayed,
  // and the stack sends one when the burst is in. Segments without data
  // are left alone: lwIP would not acknowledge them, so the pending ACK
  // must stay pending for them.
  if (payload > 0 && core_->HoldingAcks() && (pcb_->flags & TF_ACK_DELAY)) {
    tcp_clear_flags(pcb_, TF_ACK_DELAY);
    if (!ack_held_) {
      ack_held_ = true;
      core_->HoldAck(shared_from_this());
    }
  }
}

void TcpConn::SendHeldAck() {
  ack_held_ = false;
  // Still delayed: nothing has gone out since that carried it.
  if (pcb_ && (pcb_->flags & TF_ACK_DELAY)) {
    tcp_ack_now(pcb_);
    tcp_output(pcb_);
  }
}

void TcpConn::Output() {
  if (pcb_) tcp_output(pcb_);
}

void TcpConn::ShutdownWrite() {
  auto self = shared_from_this();
  core_->Post([self] {
    if (self->write_done_) {
      self->shut_wr_pending_ = true;
    } else {
      self->ShutdownWriteNow();
    }
  });
}

void TcpConn::ShutdownWriteNow() {
  shut_wr_pending_ = false;
  if (shut_wr_ || !pcb_) return;
  shut_wr_ = true;
  if (tcp_shutdown(pcb_, 0, 1) == ERR_OK) tcp_output(pcb_);
}

// ---- closing ---------------------------------------------------------------

void TcpConn::Close() {
  auto self = shared_from_this();
  core_->Post([self] { self->CloseNow(Aborted()); });
}

void TcpConn::Abort(const util::Error&) {
  auto keep = shared_from_this();
  if (state_ == State::kConnecting) {
    DetachPcb();
    state_ = State::kClosed;
    FinishConnect(util::Errorf("dial tcp {}: network closed", peer_));
    return;
  }
  CloseNow(Aborted());
}

void TcpConn::CloseNow(error_code why) {
  auto keep = shared_from_this();
  if (!err_) err_ = why;
  if (read_done_) read_done_(net::IoResult{why, 0});
  if (write_done_) {
    write_data_ = nullptr;
    write_done_(net::IoResult{why, 0});
  }
  core_->Dropped(FreeRx());
  if (state_ == State::kConnecting) return;  // the dial owns it until it ends
  state_ = State::kClosed;
  DetachPcb();
  core_->RemoveConn(keep);
}

void TcpConn::Fail(error_code ec) {
  if (!err_) err_ = ec;
  core_->Dropped(FreeRx());
  if (read_done_) read_done_(net::IoResult{err_, 0});
  if (write_done_) {
    write_data_ = nullptr;
    write_done_(net::IoResult{err_, 0});
  }
}

// Gives the pcb back to lwIP: it finishes a graceful close on its own (or
// resets the connection when data was left unread), and calls us no more.
void TcpConn::DetachPcb() {
  if (!pcb_) return;
  struct tcp_pcb* pcb = pcb_;
  pcb_ = nullptr;
  // The window kept back is not data left unread: give it back quietly, or
  // lwIP would reset the connection instead of closing it.
  pcb->rcv_wnd += withheld_;
  withheld_ = 0;
  tcp_arg(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

std::size_t TcpConn::FreeRx() {
  std::size_t bytes = 0;
  for (auto* p : rx_) {
    bytes += p->tot_len;
    pbuf_free(p);
  }
  bytes -= rx_off_;  // read already
  rx_.clear();
  rx_off_ = 0;
  return bytes;
}

// ---- stream ----------------------------------------------------------------

// A cancellation of the awaiting coroutine closes the connection: lwIP has
// no way to take back a read or a write half done.
asio::awaitable<net::IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return net::IoResult{};
  auto init = [c = conn_, buf](Completion<net::IoResult> done) {
    c->StartRead(buf, std::move(done));
  };
  auto cancel = [c = conn_] { c->Close(); };
  auto r = co_await AwaitCancellable<net::IoResult>(init, cancel);
  co_return r;
}

asio::awaitable<net::IoResult> TcpStream::Write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return net::IoResult{};
  auto init = [c = conn_, buf](Completion<net::IoResult> done) {
    c->StartWrite(buf, std::move(done));
  };
  auto cancel = [c = conn_] { c->Close(); };
  auto r = co_await AwaitCancellable<net::IoResult>(init, cancel);
  co_return r;
}

}  // namespace dovrelinth::netstack::detail

// lwIP's hook for every segment that reaches a connection (lwipopts.h). A
// listening or closing pcb, or one we let go of, has no connection of ours.
extern "C" void dv_lwip_tcp_before_input(struct tcp_pcb* pcb, unsigned int payload_len) {
  if (pcb->state == LISTEN || pcb->state == TIME_WAIT || !pcb->callback_arg) return;
  static_cast<dovrelinth::netstack::detail::TcpConn*>(pcb->callback_arg)->BeforeInput(payload_len);
}
