#pragma once
// One TCP connection on the stack. Operations start on any thread and run on
// the network thread; results go back through Completions. Internal.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "netstack/completion.h"
#include "netstack/core.h"
#include "netstack/rcv_window.h"
#include "netstack/recovery.h"
#include "net/dial.h"

extern "C" {
#include "lwip/tcp.h"
}

namespace dovrelinth::netstack::detail {

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~TcpConn();

  // Any thread.
  void StartConnect(const ip_addr_t& ip, std::uint16_t port, Completion<util::Error> done);
  // Cancels a connect still in progress (no effect afterwards).
  void CancelConnect(util::Error why);
  void StartRead(asio::mutable_buffer buf, Completion<net::IoResult> done);
  void StartWrite(asio::const_buffer buf, Completion<net::IoResult> done);
  void ShutdownWrite();
  void Close();

  // Network thread.
  void Abort(const util::Error& why);  // the stack is going away
  void Output();                       // the interface has room again
  // lwIP is about to take in a segment for us with this much data.
  void BeforeInput(std::size_t payload);
  // Sends the ACK held back while a burst was taken in, if one is still due.
  void SendHeldAck();

 private:
  enum class State { kNew, kConnecting, kOpen, kClosed };

  static err_t OnConnected(void* arg, struct tcp_pcb* pcb, err_t err);
  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t OnSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static err_t OnConnectingPoll(void* arg, struct tcp_pcb* pcb);
  static void OnErr(void* arg, err_t err);

  void ConnectNow(const ip_addr_t& ip, std::uint16_t port);
  void FinishConnect(util::Error err);
  void FillRead();
  void PumpWrite();
  void ShutdownWriteNow();
  void CloseNow(boost::system::error_code why);
  void Fail(boost::system::error_code ec);
  void StartWindow();
  void DetachPcb();
  std::size_t FreeRx();  // the bytes freed

  std::shared_ptr<Core> core_;

  // Network thread only.
  State state_ = State::kNew;
  struct tcp_pcb* pcb_ = nullptr;
  std::string peer_;  // "ip:port", for messages
  Completion<util::Error> connect_done_;
  std::chrono::steady_clock::time_point connect_start_{};
  // The receive window offered: lwIP's is the configured maximum, of which
  // withheld_ bytes are kept back until the window grows (see ReceiveWindow).
  ReceiveWindow window_;
  std::uint32_t withheld_ = 0;
  PartialAckRecovery recovery_;
  std::deque<struct pbuf*> rx_;  // received, not yet read
  std::size_t rx_off_ = 0;       // consumed bytes of rx_.front()
  bool rx_eof_ = false;
  boost::system::error_code err_;  // sticky failure
  asio::mutable_buffer read_buf_;
  Completion<net::IoResult> read_done_;
  const std::uint8_t* write_data_ = nullptr;
  std::size_t write_len_ = 0;
  std::size_t write_off_ = 0;
  Completion<net::IoResult> write_done_;
  bool shut_wr_ = false;          // FIN queued
  bool shut_wr_pending_ = false;  // queue FIN once the write in progress is accepted
  bool ack_held_ = false;         // among the stack's held ACKs (Core::HoldAck)
};

// The stream handed to callers of the dialer.
class TcpStream final : public net::Stream {
 public:
  explicit TcpStream(std::shared_ptr<TcpConn> conn) : conn_(std::move(conn)) {}
  ~TcpStream() override { conn_->Close(); }
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<net::IoResult> Write(asio::const_buffer buf) override;
  void ShutdownWrite() override { conn_->ShutdownWrite(); }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<TcpConn> conn_;
};

}  // namespace dovrelinth::netstack::detail
