// A yamux session: many two-way streams over one connection.
//
// The session's I/O runs on the connection's io_context, driven by Run()
// in one thread (the link runs it in the task that serves the link). Every
// other call is blocking and safe from any thread: Open, Accept, Ping and
// the stream operations wait on condition variables, never on the I/O.
//
// Reading is leader-follower: a stream's Read that finds no data, while
// nobody reads the connection, reads and decrypts it in its own thread and
// handles every frame it finds (other streams' data goes to their readers,
// control frames are answered) until its own data is there; other readers
// wait meanwhile, and the leader hands the reading on to one of them when
// it is done, or back to the I/O thread when none waits, so that pings,
// new streams and window updates are read while no stream reads (and
// while one does, the I/O thread's wait for arrivals is held back, so
// that they wake only the reader). On a connection that cannot be read
// that way (CanReadNow), and while no stream reads, the I/O thread reads.
//
// Flow control is per stream: a stream's reader that stops reading stops
// only that stream's sender (its 256 KiB window runs out, and once another
// window's worth is held back on our side its writer waits, for at most
// the write time-out without the window moving); the other streams, pings
// and window updates keep moving. Window updates go out as
// the reader consumes data. A writer (or a reader sending a window update)
// writes its frames to the connection itself while nobody else is writing
// and the connection takes them at once; the I/O thread writes the rest.
//
// Ending: Close, a failed read or write on the connection, an unanswered
// keep-alive ping, a stream of ours that the peer does not acknowledge in
// time, or a protocol error (after a GoAway with the protocol-error code)
// end the session; every stream and every waiter then fails (data already
// received can still be read, and a stream that the peer had ended reads
// to its end). A GoAway from the peer stops new streams: Open and the
// waiters in Open fail with ErrRemoteGoAway, open streams go on.
//
// Lock order: Stream::write_mu_ before Session::mu_. One mutex (mu_)
// guards the whole session state, including every stream's (a stream's
// mu() is its session's mu_).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "cluster/conn.h"
#include "cluster/frame.h"
#include "cluster/io.h"

namespace vennic::cluster {

using namespace std::chrono_literals;

struct SessionConfig {
  // Streams opened by the peer and not yet accepted (further ones are
  // reset), and streams we opened that the peer has not acknowledged yet
  // (further opens wait).
  size_t accept_backlog = 256;
  bool keep_alive = true;
  Duration keep_alive_interval = 30s;
  // A write to the connection that makes no progress for this long ends
  // the session; a keep-alive ping must be answered within it too.
  Duration write_timeout = 10s;
  // A stream we opened must be acknowledged within this, or the session ends.
  Duration stream_open_timeout = 75s;
  // After Close, the peer has this long to end its side before the stream
  // is reset.
  Duration stream_close_timeout = 5min;
  // Receive window per stream (at least the protocol's 256 KiB).
  uint32_t max_stream_window = kInitialStreamWindow;
  // Largest data frame we send, its header included (64 KiB: whole TLS
  // records, none of them split between frames).
  size_t max_frame = 64 * 1024;
  // Data queued for the connection beyond which writers wait.
  size_t max_queued = 1024 * 1024;
};

inline const Error ErrSessionShutdown = Error::Shared("session shutdown");
inline const Error ErrRemoteGoAway = Error::Shared("remote end is not accepting connections");
inline const Error ErrConnectionReset = Error::Shared("connection reset");
inline const Error ErrStreamClosed = Error::Shared("stream closed");
inline const Error ErrTimeout = Error::Shared("i/o deadline reached");
inline const Error ErrKeepAliveTimeout = Error::Shared("keepalive timeout");
inline const Error ErrConnectionWriteTimeout = Error::Shared("connection write timeout");
inline const Error ErrStreamOpenTimeout = Error::Shared("stream open timeout");
inline const Error ErrStreamsExhausted = Error::Shared("streams exhausted");
// The peer's go away with an error code.
inline const Error ErrRemoteProtocolError = Error::Shared("received protocol error go away");
inline const Error ErrRemoteInternalError = Error::Shared("received internal error go away");

class Session;

// Frame buffers are filled right after they are made: no zero-filling.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) {}  // NOLINT
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FrameBuf = std::vector<char, UninitAllocator<char>>;

class Stream final : public ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;
  uint32_t id() const { return id_; }

  // Blocks until data is there; 0 once the peer ended the stream and
  // everything was read. Fails with ErrConnectionReset after a reset,
  // ErrStreamClosed after our Close, ErrTimeout past the deadline, or the
  // session's error once it has ended.
  Result<size_t> Read(std::span<char> buf) override;
  using ByteStream::WriteString;
  // Returns once data is sent or held back for the window; blocks while
  // the peer's window is used up and a window's worth is held back already.
  // A peer that grants no window for the write time-out has stopped
  // reading (its end, a FIN, ends only its own sending): the write fails
  // with ErrTimeout then.
  Status Write(std::span<const char> data) override;
  // Sends our end (FIN); reading goes on.
  Status CloseWrite() override;
  // The FIN goes in the same write as the data's last frame.
  Status WriteLast(std::span<const char> data) override;
  // Sends our end and stops reading; the stream is reset if the peer does
  // not end its side within the close time-out.
  void Close() override;
  // Resets the stream (RST).
  void Reset() override;
  void SetDeadline(Clock::time_point t) override;
  std::stop_token Done() const override { return done_.get_token(); }

  // Calls f once, outside the session's lock, when a Read would not block:
  // data is there, the peer ended or reset the stream, it was closed or
  // reset here, or the session ended. At once, in the calling thread, when
  // that holds already. One notification at a time: ask again only after
  // the last one fired. Lets a server keep no thread on a stream that
  // waits for its next request.
  void OnReadable(std::function<void()> f);

 private:
  friend class Session;
  friend class StreamLock;
  Stream(std::shared_ptr<Session> s, uint32_t id);
  // The session's mu_, which guards the stream's state. The analysis
  // cannot see that s.mu() is the session's mu_: Session::Owns says so
  // where the session's lock is held (and checks it), StreamLock takes both.
  Mutex& mu() const;
  // Calls the readable notification if one waits and the stream is
  // readable (mu_ not held).
  void FireReadable();
  // Wakes the stream's waiters (a Read that leads the reading too).
  void Signal();
  // Waits (mu_ held) for the next Signal, the deadline or `until`.
  void WaitLocked(MutexLock& lock, Clock::time_point until = Clock::time_point::max())
      REQUIRES(mu());
  void DropStagedLocked() REQUIRES(mu());
  // Writes data, then ends our side (WriteLast) when `last`.
  Status WriteData(std::span<const char> data, bool last);
  // Our FIN waits behind held-back data (mu_ held). Once our side has
  // ended nothing joins the held-back frames but the FIN, which goes last.
  bool EndHeldBack() const REQUIRES(mu()) { return local_fin_ && !staged_.empty(); }

  const std::shared_ptr<Session> session_;
  const uint32_t id_;
  Mutex write_mu_;  // serialises writers; taken before session_->mu_

  // All below guarded by the session's mu_ (mu()).
  bool established_ GUARDED_BY(mu()) = false;
  bool inflight_ GUARDED_BY(mu()) = false;   // counted in Session::inflight_count_
  bool local_fin_ GUARDED_BY(mu()) = false;  // we ended our side (FIN, perhaps still held back, or RST)
  bool remote_fin_ GUARDED_BY(mu()) = false;
  bool reset_ GUARDED_BY(mu()) = false;
  bool read_closed_ GUARDED_BY(mu()) = false;  // Close(): incoming data is dropped
  bool in_map_ GUARDED_BY(mu()) = false;
  bool done_fired_ GUARDED_BY(mu()) = false;
  bool wake_pending_ GUARDED_BY(mu()) = false;  // in Session::wake_
  uint64_t send_window_ GUARDED_BY(mu()) = kInitialStreamWindow;
  uint32_t recv_window_ GUARDED_BY(mu()) = kInitialStreamWindow;
  size_t buffered_ GUARDED_BY(mu()) = 0;
  // Data written while the window is used up waits here, up to
  // kStageLimit bytes, and Write returns once its data is here; whoever
  // reads a window update sends as much as the window allows, so the link
  // does not wait for the writer's thread to wake. A FIN written meanwhile
  // goes after it.
  static constexpr size_t kStageLimit = kInitialStreamWindow;
  std::deque<FrameBuf> staged_ GUARDED_BY(mu());
  size_t staged_bytes_ GUARDED_BY(mu()) = 0;
  // Received data: pieces of the session's read buffers (large pieces are
  // shared, small ones copied), so that neither side copies under the lock.
  struct Piece {
    std::shared_ptr<const FrameBuf> owner;
    const char* data;
    size_t size;
  };
  std::deque<Piece> recv_ GUARDED_BY(mu());
  // The buffer of a Read waiting for data, and what the connection's reader has put
  // into it (only while recv_ is empty, so the order holds).
  std::span<char> posted_ GUARDED_BY(mu());
  size_t posted_got_ GUARDED_BY(mu()) = 0;
  Clock::time_point deadline_ GUARDED_BY(mu()) = Clock::time_point::max();
  CondVar cv_;
  std::stop_source done_;
  std::function<void()> on_readable_ GUARDED_BY(mu());
  // Set while on_readable_ waits, so that the I/O thread's wake-ups skip
  // the lock for streams that nobody waits on this way.
  std::atomic<bool> readable_armed_{false};
  // While a Read waits for data: its place in Session::read_waiters_.
  std::list<Stream*>::iterator read_waiter_ GUARDED_BY(mu());
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Client(std::shared_ptr<Conn> conn, SessionConfig config = {});
  static std::shared_ptr<Session> Server(std::shared_ptr<Conn> conn, SessionConfig config = {});
  ~Session();

  // Runs the session's I/O in the calling thread; returns once the session
  // has ended and its I/O has stopped. Call once.
  void Run();
  // Run in a thread of its own (for callers that do not want to drive it).
  void Start();

  // A new stream (odd ids for the client). Waits while the accept backlog
  // of unacknowledged streams is full. `first`, when given, is written on
  // the stream as Write would, in the same write to the connection as the
  // opening frame.
  Result<std::shared_ptr<Stream>> Open(std::span<const char> first = {});
  // The next stream the peer opened.
  Result<std::shared_ptr<Stream>> Accept();
  using AcceptFn = std::function<void(std::shared_ptr<Stream>)>;
  // From now on, hands every stream the peer opens to f, acknowledged, in
  // the order they came (those waiting for Accept first), instead of
  // queueing it for Accept. f runs on the thread that read the stream's
  // frames (the I/O thread, or a stream's Read that reads the connection),
  // outside the session's lock, once the frames read with the stream are
  // in it: it must not block. Saves a thread hop per stream for a server that hands streams
  // on anyway. An empty f stops it and returns once no call of the old f
  // is running; the session's end stops it too.
  void OnAccept(AcceptFn f);
  // Round trip of one ping, or ErrTimeout after the write time-out.
  Result<Duration> Ping();
  // Tells the peer we accept no more streams (further ones are reset).
  Status GoAway();
  // Ends the session.
  void Close();

  bool IsClosed() const;
  // Why the session ended (ErrSessionShutdown for Close or a clean end of
  // the connection); nullopt while it runs.
  std::optional<Error> CloseError() const;
  // Blocks until the session has ended.
  void WaitClosed() const;
  size_t NumStreams() const;

 private:
  friend class Stream;
  friend class StreamLock;
  class Sink;
  Session(std::shared_ptr<Conn> conn, SessionConfig config, bool client);

  // --- called with mu_ held ---
  void EnqueueCtrl(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                   bool kick = true) REQUIRES(mu_);
  void KickLocked() REQUIRES(mu_);
  void RemoveLocked(Stream& s) REQUIRES(mu_, s.mu());
  void ReleaseInflightLocked(Stream& s) REQUIRES(mu_, s.mu());
  // Marks an accepted stream established and queues its acknowledgement.
  void AcknowledgeLocked(Stream& s) REQUIRES(mu_, s.mu());
  void MarkDoneLocked(Stream& s) REQUIRES(mu_, s.mu());
  // Ends our side of s: its FIN queued (after the held-back data), not flushed.
  void QueueEndLocked(Stream& s) REQUIRES(mu_, s.mu());
  // True when it queued an update (kicking the I/O thread only if `kick`).
  bool MaybeWindowUpdateLocked(Stream& s, uint16_t flags, bool kick = true)
      REQUIRES(mu_, s.mu());
  // Writes the queued frames in the calling thread, unless a write is in
  // progress; what the connection does not take at once goes on from the
  // I/O thread. Lets go of mu_ while writing (the caller's MutexLock still
  // takes it for its own once this returns).
  void FlushLocked() REQUIRES(mu_);
  // `count` buffers into `out`, spare ones first.
  void TakeSpareLocked(std::vector<FrameBuf>& out, size_t count) REQUIRES(mu_);
  // Queues the stream's held-back frames that its window allows (the last
  // one cut to it, the rest held back still); true when it queued any.
  bool SendStagedLocked(Stream& s) REQUIRES(mu_, s.mu());
  // Moves the queued frames into the batch being written; sets writing_.
  std::vector<boost::asio::const_buffer> TakeBatchLocked() REQUIRES(mu_);
  // The batch is written: clears writing_ and frees the queue space.
  void FinishBatchLocked() REQUIRES(mu_);
  Status HandleFrameLocked(const FrameHeader& h) REQUIRES(mu_);
  Status HandlePayloadLocked(const FrameHeader& h, std::span<const char> piece) REQUIRES(mu_);
  Status ProcessFlagsLocked(const std::shared_ptr<Stream>& s, uint16_t flags)
      REQUIRES(mu_, s->mu());
  // Wakes the stream's waiters once this read is handled and the lock let
  // go, so that they do not wake only to wait for it.
  void WakeAfterReadLocked(const std::shared_ptr<Stream>& s) REQUIRES(mu_, s->mu());
  void CloseLocked(const Error& err) REQUIRES(mu_);
  // A Read of s would not block.
  bool ReadableLocked(const Stream& s) const REQUIRES(mu_, s.mu());
  // Tells the analysis that s.mu() is mu_, held here (checked: s is ours).
  void Owns(const Stream& s) const REQUIRES(mu_) ASSERT_CAPABILITY(s.mu());
  void PostArmTimersLocked() REQUIRES(mu_);
  std::vector<std::shared_ptr<Stream>> TakeDoneLocked() REQUIRES(mu_);
  static void Fire(std::vector<std::shared_ptr<Stream>> streams);

  // --- the read side ---
  // Handles what a read of the connection returned (n bytes in in_, or
  // ec): frames, then the flush, wake-ups and hand-offs they call for.
  // True while reading may go on. Lets go of mu_ on the way (as FlushLocked).
  bool HandleReadLocked(const boost::system::error_code& ec, size_t n) REQUIRES(mu_);
  // A Read (or a Write waiting for window) of `self` leads the reading
  // until `done` holds or `until` passes; then hands the reading on. A
  // Read reads on a little (`read_on`) to leave the connection drained.
  // Lets go of mu_ while reading (as FlushLocked).
  void LeadLocked(Stream& self, const std::function<bool()>& done, bool read_on,
                  Clock::time_point until) REQUIRES(mu_, self.mu());
  // Once nobody reads: wakes one Read that waits for data to lead; else
  // (false) the caller sees that the I/O thread reads.
  bool HandOnLocked() REQUIRES(mu_);
  void PostIoReadLocked() REQUIRES(mu_);
  // Wakes the Read of `s` that leads the reading, if it does.
  void PokeLead(const Stream& s);
  // The leading Read's wait for the connection (or a poke).
  void PollLead(short want, Clock::time_point until);
  // A fresh read buffer when streams hold pieces of the last one (reader only).
  void FreshReadBuffer();

  class BufferPool;

  // --- I/O thread ---
  void StartRead();
  void OnRead(const boost::system::error_code& ec, size_t n);
  // Reads the connection while nobody else does and nobody waits to
  // (`looked_again`: called by the look while a stream reads).
  void IoRead(bool looked_again = false);
  void OnConnReadable(const boost::system::error_code& ec);
  void StartWrite();
  void WriteBatch(std::vector<boost::asio::const_buffer> bufs);
  void OnWrite(const boost::system::error_code& ec);
  void ScheduleKeepAlive();
  void SendKeepAlive();
  void ArmTimers();
  void OnTimers();
  void Fail(const Error& err);
  void TeardownIo();

  const std::shared_ptr<Conn> conn_;
  const SessionConfig config_;
  [[maybe_unused]] const bool client_;
  const size_t frame_payload_;  // most data in one frame

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Error> close_err_ GUARDED_BY(mu_);
  bool ran_ GUARDED_BY(mu_) = false;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Stream>> accept_q_ GUARDED_BY(mu_);
  std::shared_ptr<const AcceptFn> on_accept_ GUARDED_BY(mu_);
  // Streams the I/O thread hands to on_accept_ after the read it came in,
  // and whether it is doing so now.
  std::vector<std::shared_ptr<Stream>> accepted_ GUARDED_BY(mu_);
  bool handing_ GUARDED_BY(mu_) = false;
  uint32_t next_id_ GUARDED_BY(mu_);
  size_t inflight_count_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<Clock::time_point, std::weak_ptr<Stream>>> open_deadlines_ GUARDED_BY(mu_);
  std::deque<std::pair<Clock::time_point, std::weak_ptr<Stream>>> close_deadlines_ GUARDED_BY(mu_);
  bool remote_goaway_ GUARDED_BY(mu_) = false;
  bool local_goaway_ GUARDED_BY(mu_) = false;
  uint32_t next_ping_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, bool*> pings_ GUARDED_BY(mu_);  // waiting Ping calls: set true on the answer
  std::optional<uint32_t> keepalive_ping_ GUARDED_BY(mu_);
  std::vector<char> ctrl_ GUARDED_BY(mu_);  // encoded control frames waiting to be written
  // Data frames (a buffer may hold several) and the payload bytes in them.
  struct Queued {
    FrameBuf bytes;
    size_t payload;
  };
  std::deque<Queued> data_q_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;  // payload bytes in data_q_ and in the batch being written
  // A batch is being written, by the I/O thread or by a caller of
  // FlushLocked: whoever set writing_ owns the batch below until it clears it.
  bool writing_ GUARDED_BY(mu_) = false;
  std::vector<char> ctrl_batch_ GUARDED_BY(mu_);
  std::vector<FrameBuf> data_batch_ GUARDED_BY(mu_);
  size_t batch_payload_ GUARDED_BY(mu_) = 0;
  // Written buffers kept for the next writes (no allocation and no fresh
  // pages per frame).
  static constexpr size_t kSpares = 8;
  std::vector<FrameBuf> spare_ GUARDED_BY(mu_);
  // Data a writer sends at once in one go (as frames in one buffer).
  static constexpr size_t kWriteBatch = 256 * 1024;
  bool kick_posted_ GUARDED_BY(mu_) = false;
  bool timers_posted_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Stream>> done_pending_ GUARDED_BY(mu_);
  // Who reads the connection: nobody (the I/O thread watches it), the
  // I/O thread, a stream's Read, or nobody any more (the session ends).
  enum class Lead { kNone, kIo, kStream, kOff };
  const bool lead_ok_;  // the connection can be read from any thread
  Lead lead_ GUARDED_BY(mu_);
  bool io_watching_ GUARDED_BY(mu_) = false;  // the I/O thread waits for arrivals
  bool io_paused_ GUARDED_BY(mu_) = false;    // that wait held back while a stream reads
  bool io_read_posted_ GUARDED_BY(mu_) = false;
  bool io_ticking_ GUARDED_BY(mu_) = false;  // the I/O thread looks again soon
  uint64_t lead_gen_ GUARDED_BY(mu_) = 0;     // streams' Reads that took the reading
  uint64_t looked_gen_ GUARDED_BY(mu_) = 0;   // lead_gen_ at the I/O thread's last look
  // Frames are being handled: what they queue is flushed right after, so
  // the I/O thread is not woken for it.
  bool feeding_ GUARDED_BY(mu_) = false;
  std::list<Stream*> read_waiters_ GUARDED_BY(mu_);
  std::atomic<const Stream*> lead_stream_{nullptr};
  const int poke_fd_;  // eventfd: ends a leading Read's poll
  mutable CondVar accept_cv_;  // also: handing_ cleared
  mutable CondVar open_cv_;  // open backlog, pings, end of session
  CondVar space_cv_;
  mutable CondVar ended_cv_;

  // Whoever reads the connection (lead_) only.
  const std::shared_ptr<BufferPool> pool_;
  // The read buffer; once a stream holds a piece of it (in_shared_), the
  // next read takes another from pool_, which gets this one back when the
  // last piece is let go.
  std::shared_ptr<FrameBuf> in_;
  bool in_shared_ = false;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<FrameDecoder> decoder_;
  std::shared_ptr<Stream> cur_;  // stream whose payload is being received
  std::vector<std::shared_ptr<Stream>> wake_;  // woken after the lock is let go
  // I/O thread only.
  // Keeps Run going while the I/O thread has nothing pending (a stream's
  // Read reads), until the session ends.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  uint64_t write_gen_ = 0;
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer keepalive_timer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer deadline_timer_;
  boost::asio::steady_timer tick_timer_;
};

inline Mutex& Stream::mu() const { return session_->mu_; }

}  // namespace vennic::cluster
