#include "cluster/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/mutex.h"

namespace vennic::cluster {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

FrameBuf EncodeFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                     size_t payload_room = 0) {
  FrameBuf out(kHeaderSize + payload_room);
  FrameHeader h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// The session's read buffer (large, so that a busy link takes many records
// a wake-up); received pieces a quarter of it or more are shared with the
// stream rather than copied (so at most a few times the stream windows are
// held, even when the peer interleaves many streams).
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kShareAtLeast = kReadBuffer / 4;

// While a stream's Read reads the connection, the I/O thread looks this
// often whether it stopped with nobody else reading.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

// Fills `out` with `data` in data frames of at most `max_frame` payload bytes.
void FillFrames(FrameBuf& out, uint32_t id, std::span<const char> data, size_t max_frame) {
  size_t frames = (data.size() + max_frame - 1) / max_frame;
  out.resize(data.size() + frames * kHeaderSize);
  char* p = out.data();
  FrameHeader h;
  h.type = FrameType::kData;
  h.stream_id = id;
  for (size_t at = 0; at < data.size();) {
    size_t k = std::min(data.size() - at, max_frame);
    h.length = static_cast<uint32_t>(k);
    EncodeHeader(h, reinterpret_cast<uint8_t*>(p));
    std::memcpy(p + kHeaderSize, data.data() + at, k);
    p += kHeaderSize + k;
    at += k;
  }
}

bool IsQuietEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Holds the session's mu_ for one of its streams, and tells the analysis
// that the stream's mu() is that lock too.
class SCOPED_CAPABILITY StreamLock {
 public:
  StreamLock(Session& s, Stream& st) ACQUIRE(s.mu_, st.mu()) : lock_(s.mu_) {
    if (st.session_.get() != &s) std::abort();
  }
  ~StreamLock() RELEASE() {}
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  // For waits on a CondVar.
  MutexLock& held() { return lock_; }

 private:
  MutexLock lock_;
};

// Read buffers that no stream holds a piece of any more. The last holder
// of a piece gives the buffer back under the pool's mutex, and the I/O
// thread takes it under the same mutex before reading into it again, so
// the next fill is ordered after every copy out of it.
class Session::BufferPool final : public std::enable_shared_from_this<BufferPool> {
 public:
  std::shared_ptr<FrameBuf> Get() {
    std::unique_ptr<FrameBuf> b;
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) b = std::make_unique<FrameBuf>(kReadBuffer);
    return std::shared_ptr<FrameBuf>(b.release(), [pool = shared_from_this()](FrameBuf* p) {
      pool->Put(std::unique_ptr<FrameBuf>(p));
    });
  }

 private:
  static constexpr size_t kKeep = 16;
  void Put(std::unique_ptr<FrameBuf> b) {
    MutexLock lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }
  Mutex mu_;
  std::vector<std::unique_ptr<FrameBuf>> free_ GUARDED_BY(mu_);
};

class Session::Sink final : public FrameSink {
 public:
  explicit Sink(Session* s) : s_(s) {}
  // The decoder calls these from OnRead, which holds s_->mu_.
  Status OnFrame(const FrameHeader& h) override {
    s_->mu_.AssertHeld();
    return s_->HandleFrameLocked(h);
  }
  Status OnPayload(const FrameHeader& h, std::span<const char> piece) override {
    s_->mu_.AssertHeld();
    return s_->HandlePayloadLocked(h, piece);
  }

 private:
  Session* s_;
};

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Session> s, uint32_t id) : session_(std::move(s)), id_(id) {}

Stream::~Stream() = default;

void Stream::Signal() {
  cv_.notify_all();
  session_->PokeLead(*this);
}

void Stream::WaitLocked(MutexLock& lock, Clock::time_point until) {
  until = std::min(until, deadline_);
  if (until == Clock::time_point::max()) {
    cv_.wait(lock);
  } else {
    cv_.wait_until(lock, until);
  }
}

Result<size_t> Stream::Read(std::span<char> buf) {
  Session& s = *session_;
  StreamLock lock(s, *this);
  for (;;) {
    if (posted_got_ > 0) {
      // The I/O thread put it straight into buf (and saw to the window).
      size_t n = posted_got_;
      posted_ = {};
      posted_got_ = 0;
      if (buffered_ == 0 && remote_fin_) s.MarkDoneLocked(*this);
      auto fire = s.TakeDoneLocked();
      lock.unlock();
      Session::Fire(std::move(fire));
      return n;
    }
    posted_ = {};
    if (buffered_ > 0 && !buf.empty()) {
      // Take the pieces under the lock, copy them out without it.
      Piece taken[16];
      size_t count = 0, n = 0;
      while (n < buf.size() && !recv_.empty() && count < std::size(taken)) {
        Piece& front = recv_.front();
        size_t k = std::min(buf.size() - n, front.size);
        taken[count++] = Piece{front.owner, front.data, k};
        n += k;
        if (k == front.size) {
          recv_.pop_front();
        } else {
          front.data += k;
          front.size -= k;
        }
      }
      buffered_ -= n;
      if (!s.closed_ && !reset_ && !remote_fin_ && s.MaybeWindowUpdateLocked(*this, 0, false)) {
        s.FlushLocked();
      }
      if (buffered_ == 0 && remote_fin_) s.MarkDoneLocked(*this);
      auto fire = s.TakeDoneLocked();
      lock.unlock();
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(buf.data() + at, taken[i].data, taken[i].size);
        at += taken[i].size;
        taken[i].owner.reset();
      }
      Session::Fire(std::move(fire));
      return n;
    }
    std::optional<Result<size_t>> end;
    if (reset_) {
      end = ErrConnectionReset;
    } else if (remote_fin_ && buffered_ == 0) {
      end = size_t{0};
    } else if (read_closed_) {
      end = ErrStreamClosed;
    } else if (s.closed_ && buffered_ == 0) {
      end = s.close_err_.value_or(ErrSessionShutdown);
    }
    if (end) {
      // An end that Read reports is on Done() too by the time Read returns
      // (the thread that ended the stream fires it just after its lock).
      bool fired = done_fired_;
      lock.unlock();
      if (fired) done_.request_stop();
      return *std::move(end);
    }
    if (buf.empty()) return size_t{0};
    if (Clock::now() >= deadline_) return ErrTimeout;
    posted_ = buf;
    if (s.lead_ == Session::Lead::kNone) {
      s.LeadLocked(*this, [&]() REQUIRES(s.mu_, mu()) { return s.ReadableLocked(*this); },
                   true, deadline_);
      continue;
    }
    read_waiter_ = s.read_waiters_.insert(s.read_waiters_.end(), this);
    WaitLocked(lock.held());
    s.read_waiters_.erase(read_waiter_);
  }
}

Status Stream::Write(std::span<const char> data) { return WriteData(data, false); }

Status Stream::WriteLast(std::span<const char> data) { return WriteData(data, true); }

Status Stream::WriteData(std::span<const char> data, bool last) {
  Session& s = *session_;
  MutexLock wlock(write_mu_);
  auto failed = [&]() REQUIRES(s.mu_, mu()) -> std::optional<Error> {
    if (reset_ || s.closed_) DropStagedLocked();
    if (reset_) return ErrConnectionReset;
    if (local_fin_) return ErrStreamClosed;
    if (s.closed_) return s.close_err_.value_or(ErrSessionShutdown);
    return std::nullopt;
  };
  // While waiting for window: what was held back and the window when it
  // last moved, and when the peer's silence ends the write.
  std::pair<size_t, uint64_t> moved{SIZE_MAX, 0};
  Clock::time_point stalled = Clock::time_point::max();
  bool ended = false;  // our FIN went with the last frame
  while (!data.empty()) {
    size_t n;
    bool stage;
    std::vector<FrameBuf> bufs;
    {
      StreamLock lock(s, *this);
      for (;;) {
        if (auto err = failed()) return *err;
        bool window = send_window_ > 0;
        bool space = s.queued_ < s.config_.max_queued;
        // Straight out while nothing waits ahead of it; held back (up to
        // a window's worth) while the window is used up, so that whoever
        // reads the next window update sends it at once.
        if (staged_.empty() && window && space) {
          stage = false;
          n = std::min<uint64_t>({data.size(), send_window_, Session::kWriteBatch});
          send_window_ -= n;
          s.queued_ += n;
          break;
        }
        if ((staged_.empty() && !window) || (!staged_.empty() && staged_bytes_ < kStageLimit)) {
          stage = true;
          n = std::min(data.size(), kStageLimit - staged_bytes_);
          break;
        }
        auto now = Clock::now();
        if (now >= deadline_) return ErrTimeout;
        if (!staged_.empty() || !window) {
          std::pair<size_t, uint64_t> at{staged_bytes_, send_window_};
          if (at != moved) {
            moved = at;
            stalled = now + std::chrono::duration_cast<Clock::duration>(s.config_.write_timeout);
          } else if (now >= stalled) {
            return ErrTimeout;
          }
          if (s.lead_ == Session::Lead::kNone) {
            // Reads the window update itself, and sends what it lets go.
            s.LeadLocked(*this, [&]() REQUIRES(s.mu_, mu()) {
              return reset_ || local_fin_ || s.closed_ || staged_bytes_ <= kStageLimit / 2;
            }, false, std::min(stalled, deadline_));
          } else {
            WaitLocked(lock.held(), stalled);
          }
        } else if (deadline_ == Clock::time_point::max()) {
          s.space_cv_.wait(lock.held());
        } else {
          s.space_cv_.wait_until(lock.held(), deadline_);
        }
      }
      s.TakeSpareLocked(bufs, stage ? (n + s.frame_payload_ - 1) / s.frame_payload_ : 1);
    }
    // Frames are filled without the lock: only this writer adds to the
    // stream's frames, and the I/O thread only takes from their front.
    // Held-back frames are one a buffer (a window update lets them go one
    // by one); frames that go out at once share one, which the connection
    // writes as whole records.
    if (stage) {
      for (size_t at = 0, i = 0; at < n; ++i) {
        size_t k = std::min(n - at, s.frame_payload_);
        FillFrames(bufs[i], id_, data.subspan(at, k), s.frame_payload_);
        at += k;
      }
    } else {
      FillFrames(bufs.front(), id_, data.first(n), s.frame_payload_);
    }
    StreamLock lock(s, *this);
    if (auto err = failed()) {
      if (!stage) {
        s.queued_ -= n;
        s.space_cv_.notify_all();
      }
      return *err;
    }
    if (stage) {
      for (auto& f : bufs) staged_.push_back(std::move(f));
      staged_bytes_ += n;
      if (s.SendStagedLocked(*this)) s.FlushLocked();
    } else {
      s.data_q_.push_back({std::move(bufs.front()), n});
      // The end rides along with the last frame.
      if (last && n == data.size()) {
        s.QueueEndLocked(*this);
        ended = true;
      }
      s.FlushLocked();
    }
    data = data.subspan(n);
  }
  if (last && !ended) return CloseWrite();
  return Ok();
}

void Stream::DropStagedLocked() {
  staged_.clear();
  staged_bytes_ = 0;
}

Status Stream::CloseWrite() {
  Session& s = *session_;
  StreamLock lock(s, *this);
  if (reset_) return ErrConnectionReset;
  if (local_fin_) return Ok();
  s.QueueEndLocked(*this);
  s.FlushLocked();
  return Ok();
}

void Session::QueueEndLocked(Stream& s) {
  s.local_fin_ = true;
  if (!closed_) {
    FrameBuf fin = EncodeFrame(FrameType::kWindowUpdate, kFlagFIN, s.id_, 0);
    if (s.staged_.empty()) {
      data_q_.push_back({std::move(fin), 0});
    } else {
      // After the data still held back.
      s.staged_.push_back(std::move(fin));
    }
  }
  if (s.remote_fin_ && !s.EndHeldBack()) RemoveLocked(s);
  s.Signal();
}

void Stream::Close() {
  (void)CloseWrite();
  Session& s = *session_;
  StreamLock lock(s, *this);
  if (read_closed_) return;
  read_closed_ = true;
  recv_.clear();
  buffered_ = 0;
  posted_got_ = 0;
  Signal();  // a Read of it that reads the connection ends now
  // Until the peer ends its side, or while our end waits behind held-back
  // data for a window the peer may never grant.
  if (in_map_ && !s.closed_ && (!remote_fin_ || EndHeldBack())) {
    bool was_empty = s.close_deadlines_.empty();
    s.close_deadlines_.emplace_back(Clock::now() + s.config_.stream_close_timeout,
                                    weak_from_this());
    if (was_empty) s.PostArmTimersLocked();
  }
  s.MarkDoneLocked(*this);
  auto fire = s.TakeDoneLocked();
  lock.unlock();
  Session::Fire(std::move(fire));
}

void Stream::Reset() {
  Session& s = *session_;
  StreamLock lock(s, *this);
  if (reset_ || (local_fin_ && !EndHeldBack() && remote_fin_)) return;
  reset_ = true;
  local_fin_ = true;
  DropStagedLocked();
  if (!s.closed_) {
    s.data_q_.push_back({EncodeFrame(FrameType::kWindowUpdate, kFlagRST, id_, 0), 0});
    s.KickLocked();
  }
  s.RemoveLocked(*this);
  Signal();
  s.space_cv_.notify_all();
  s.MarkDoneLocked(*this);
  auto fire = s.TakeDoneLocked();
  lock.unlock();
  Session::Fire(std::move(fire));
}

bool Session::ReadableLocked(const Stream& s) const {
  return s.buffered_ > 0 || s.posted_got_ > 0 || s.reset_ || s.remote_fin_ || s.read_closed_ ||
         closed_;
}

void Stream::OnReadable(std::function<void()> f) {
  {
    StreamLock lock(*session_, *this);
    if (!session_->ReadableLocked(*this)) {
      on_readable_ = std::move(f);
      readable_armed_.store(true, std::memory_order_release);
      return;
    }
  }
  f();
}

void Stream::FireReadable() {
  if (!readable_armed_.load(std::memory_order_acquire)) return;
  std::function<void()> f;
  {
    StreamLock lock(*session_, *this);
    if (!on_readable_ || !session_->ReadableLocked(*this)) return;
    f = std::move(on_readable_);
    on_readable_ = nullptr;
    readable_armed_.store(false, std::memory_order_relaxed);
  }
  f();
}

void Stream::SetDeadline(Clock::time_point t) {
  StreamLock lock(*session_, *this);
  deadline_ = t;
  Signal();
  session_->space_cv_.notify_all();
}

// --------------------------------------------------------------- Session

std::shared_ptr<Session> Session::Client(std::shared_ptr<Conn> conn, SessionConfig config) {
  return std::shared_ptr<Session>(new Session(std::move(conn), config, true));
}

std::shared_ptr<Session> Session::Server(std::shared_ptr<Conn> conn, SessionConfig config) {
  return std::shared_ptr<Session>(new Session(std::move(conn), config, false));
}

Session::Session(std::shared_ptr<Conn> conn, SessionConfig config, bool client)
    : conn_(std::move(conn)),
      config_(config),
      client_(client),
      frame_payload_(std::max(config.max_frame, kHeaderSize + 1) - kHeaderSize),
      next_id_(client ? 1 : 2),
      lead_ok_(conn_->CanReadNow()),
      lead_(lead_ok_ ? Lead::kNone : Lead::kIo),
      poke_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pool_(std::make_shared<BufferPool>()),
      in_(pool_->Get()),
      sink_(std::make_unique<Sink>(this)),
      decoder_(std::make_unique<FrameDecoder>(sink_.get())),
      write_timer_(conn_->Context()),
      keepalive_timer_(conn_->Context()),
      ping_timer_(conn_->Context()),
      deadline_timer_(conn_->Context()),
      tick_timer_(conn_->Context()) {}

Session::~Session() {
  if (poke_fd_ >= 0) ::close(poke_fd_);
}

void Session::Run() {
  auto self = shared_from_this();
  auto& ctx = conn_->Context();
  ctx.restart();
  {
    MutexLock lock(mu_);
    if (!closed_) work_.emplace(ctx.get_executor());
  }
  if (lead_ok_) {
    IoRead();
  } else {
    StartRead();
  }
  ScheduleKeepAlive();
  {
    MutexLock lock(mu_);
    if (!data_q_.empty() || !ctrl_.empty()) KickLocked();
    if (!open_deadlines_.empty() || !close_deadlines_.empty()) PostArmTimersLocked();
  }
  ctx.run();
  MutexLock lock(mu_);
  ran_ = true;
  ended_cv_.notify_all();
}

void Session::Start() {
  std::thread([self = shared_from_this()] { self->Run(); }).detach();
}

Result<std::shared_ptr<Stream>> Session::Open(std::span<const char> first) {
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return close_err_.value_or(ErrSessionShutdown);
    if (remote_goaway_) return ErrRemoteGoAway;
    if (inflight_count_ < config_.accept_backlog) break;
    open_cv_.wait(lock);
  }
  if (next_id_ >= UINT32_MAX - 1) return ErrStreamsExhausted;
  uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::shared_ptr<Stream>(new Stream(shared_from_this(), id));
  Owns(*s);
  s->inflight_ = true;
  s->in_map_ = true;
  ++inflight_count_;
  streams_[id] = s;
  bool was_empty = open_deadlines_.empty();
  open_deadlines_.emplace_back(Clock::now() + config_.stream_open_timeout, s);
  if (was_empty) PostArmTimersLocked();
  // Sent from this thread, with the first data when there is some: waking
  // the I/O thread for it would only delay what follows.
  EnqueueCtrl(FrameType::kWindowUpdate, kFlagSYN, id, config_.max_stream_window - kInitialStreamWindow,
              false);
  s->recv_window_ = config_.max_stream_window;
  if (first.empty()) {
    FlushLocked();
    return s;
  }
  lock.unlock();
  // Its flush takes the opening frame along (and so does whoever else
  // flushes first). A stream whose first data could not go is reset, as
  // the caller never gets it to reset.
  Status written = s->Write(first);
  if (!written.ok()) {
    s->Reset();
    return std::move(written).error();
  }
  return s;
}

Result<std::shared_ptr<Stream>> Session::Accept() {
  MutexLock lock(mu_);
  for (;;) {
    if (!accept_q_.empty()) break;
    if (closed_) return close_err_.value_or(ErrSessionShutdown);
    accept_cv_.wait(lock);
  }
  auto s = std::move(accept_q_.front());
  accept_q_.pop_front();
  Owns(*s);
  if (!s->established_ && !s->reset_ && !s->local_fin_) {
    // The acknowledgement leaves from this thread rather than waking the
    // I/O thread for it.
    AcknowledgeLocked(*s);
    FlushLocked();
  }
  return s;
}

void Session::AcknowledgeLocked(Stream& s) {
  s.established_ = true;
  MaybeWindowUpdateLocked(s, kFlagACK, false);
}

void Session::OnAccept(AcceptFn f) {
  if (!f) {
    MutexLock lock(mu_);
    on_accept_.reset();
    // Acknowledged already, not handed on yet: they wait for Accept.
    for (auto& s : accepted_) accept_q_.push_back(std::move(s));
    accepted_.clear();
    accept_cv_.wait(lock, [&]() REQUIRES(mu_) { return !handing_; });
    return;
  }
  auto fn = std::make_shared<const AcceptFn>(std::move(f));
  for (;;) {
    std::deque<std::shared_ptr<Stream>> waiting;
    {
      MutexLock lock(mu_);
      if (closed_) return;
      if (accept_q_.empty()) {
        // Streams that come from now on go to fn from the I/O thread.
        on_accept_ = fn;
        return;
      }
      waiting.swap(accept_q_);
      for (auto& s : waiting) {
        Owns(*s);
        if (!s->reset_ && !s->local_fin_) AcknowledgeLocked(*s);
      }
      FlushLocked();
    }
    for (auto& s : waiting) (*fn)(std::move(s));
  }
}

Result<Duration> Session::Ping() {
  MutexLock lock(mu_);
  if (closed_) return close_err_.value_or(ErrSessionShutdown);
  bool answered = false;
  uint32_t id = next_ping_++;
  pings_[id] = &answered;
  EnqueueCtrl(FrameType::kPing, kFlagSYN, 0, id);
  auto start = Clock::now();
  bool ok = open_cv_.wait_until(lock, start + config_.write_timeout,
                                [&]() REQUIRES(mu_) { return answered || closed_; });
  pings_.erase(id);
  if (answered) return std::chrono::duration_cast<Duration>(Clock::now() - start);
  if (closed_) return close_err_.value_or(ErrSessionShutdown);
  (void)ok;
  return ErrTimeout;
}

Status Session::GoAway() {
  MutexLock lock(mu_);
  if (closed_) return close_err_.value_or(ErrSessionShutdown);
  local_goaway_ = true;
  EnqueueCtrl(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  return Ok();
}

void Session::Close() {
  MutexLock lock(mu_);
  CloseLocked(ErrSessionShutdown);
  auto fire = TakeDoneLocked();
  lock.unlock();
  Fire(std::move(fire));
}

bool Session::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::optional<Error> Session::CloseError() const {
  MutexLock lock(mu_);
  return close_err_;
}

void Session::WaitClosed() const {
  MutexLock lock(mu_);
  ended_cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_; });
}

size_t Session::NumStreams() const {
  MutexLock lock(mu_);
  return streams_.size();
}

// ----------------------------------------------------- with mu_ held

void Session::Owns(const Stream& s) const {
  if (s.session_.get() != this) std::abort();
}

void Session::EnqueueCtrl(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                          bool kick) {
  if (closed_) return;
  size_t at = ctrl_.size();
  ctrl_.resize(at + kHeaderSize);
  FrameHeader h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  EncodeHeader(h, reinterpret_cast<uint8_t*>(ctrl_.data() + at));
  if (kick) KickLocked();
}

void Session::KickLocked() {
  if (writing_ || kick_posted_ || closed_ || feeding_) return;
  kick_posted_ = true;
  asio::post(conn_->Context(), [this] { StartWrite(); });
}

void Session::PostArmTimersLocked() {
  if (timers_posted_ || closed_) return;
  timers_posted_ = true;
  asio::post(conn_->Context(), [this] { ArmTimers(); });
}

void Session::RemoveLocked(Stream& s) {
  ReleaseInflightLocked(s);
  if (!s.in_map_) return;
  s.in_map_ = false;
  streams_.erase(s.id_);
}

void Session::ReleaseInflightLocked(Stream& s) {
  if (!s.inflight_) return;
  s.inflight_ = false;
  --inflight_count_;
  open_cv_.notify_all();
}

void Session::MarkDoneLocked(Stream& s) {
  if (s.done_fired_) return;
  s.done_fired_ = true;
  done_pending_.push_back(s.shared_from_this());
}

std::vector<std::shared_ptr<Stream>> Session::TakeDoneLocked() {
  std::vector<std::shared_ptr<Stream>> out;
  out.swap(done_pending_);
  return out;
}

void Session::Fire(std::vector<std::shared_ptr<Stream>> streams) {
  for (auto& s : streams) {
    s->done_.request_stop();
    s->FireReadable();
  }
}

bool Session::MaybeWindowUpdateLocked(Stream& s, uint16_t flags, bool kick) {
  uint32_t max = config_.max_stream_window;
  uint64_t want = max > s.buffered_ ? max - s.buffered_ : 0;
  uint32_t delta = want > s.recv_window_ ? static_cast<uint32_t>(want - s.recv_window_) : 0;
  if (delta < max / 2 && flags == 0) return false;
  s.recv_window_ += delta;
  EnqueueCtrl(FrameType::kWindowUpdate, flags, s.id_, delta, kick);
  return true;
}

void Session::TakeSpareLocked(std::vector<FrameBuf>& out, size_t count) {
  out.resize(count);
  for (size_t i = 0; i < count && !spare_.empty(); ++i) {
    out[i] = std::move(spare_.back());
    spare_.pop_back();
  }
}

bool Session::SendStagedLocked(Stream& s) {
  if (s.reset_ || closed_) return false;
  bool sent = false;
  while (!s.staged_.empty()) {
    FrameBuf& front = s.staged_.front();
    size_t len = front.size() - kHeaderSize;  // 0 for the FIN
    if (len > 0 && s.send_window_ == 0) break;
    size_t n = std::min<uint64_t>(len, s.send_window_);
    FrameBuf f;
    if (n < len) {
      // What the window does not cover stays held back as a frame of its own.
      FrameBuf rest = EncodeFrame(FrameType::kData, 0, s.id_, static_cast<uint32_t>(len - n), len - n);
      std::memcpy(rest.data() + kHeaderSize, front.data() + kHeaderSize + n, len - n);
      f = std::move(front);
      front = std::move(rest);
      f.resize(kHeaderSize + n);
      FrameHeader h;
      h.type = FrameType::kData;
      h.stream_id = s.id_;
      h.length = static_cast<uint32_t>(n);
      EncodeHeader(h, reinterpret_cast<uint8_t*>(f.data()));
    } else {
      f = std::move(front);
      s.staged_.pop_front();
    }
    s.send_window_ -= n;
    s.staged_bytes_ -= n;
    queued_ += n;
    data_q_.push_back({std::move(f), n});
    sent = true;
  }
  // Our end has just gone out after the rest.
  if (sent && s.local_fin_ && s.staged_.empty() && s.remote_fin_) RemoveLocked(s);
  return sent;
}

void Session::FlushLocked() {
  while (!closed_ && !writing_ && (!ctrl_.empty() || !data_q_.empty())) {
    auto bufs = TakeBatchLocked();
    mu_.unlock();
    error_code ec;
    size_t n = conn_->WriteNow(bufs, ec);
    if (ec) {
      if (!IsQuietEnd(ec)) log::Error("Multiplexer failed to write", {{"error", ec.message()}});
      Fail(Error::New(ec.message()));
      mu_.lock();
      return;
    }
    // What the connection did not take at once goes to the I/O thread,
    // which owns the batch from here until OnWrite.
    auto rest = BuffersPast(bufs, n);
    if (!rest.empty()) {
      asio::post(conn_->Context(), [this, rest = std::move(rest)]() mutable {
        WriteBatch(std::move(rest));
      });
      mu_.lock();
      return;
    }
    mu_.lock();
    FinishBatchLocked();
  }
}

Status Session::ProcessFlagsLocked(const std::shared_ptr<Stream>& hold, uint16_t flags) {
  Stream& s = *hold;
  Owns(s);
  if (flags & kFlagACK) {
    if (!s.established_) s.established_ = true;
    ReleaseInflightLocked(s);
  }
  if (flags & kFlagFIN) {
    if (s.remote_fin_ && !s.reset_) {
      EnqueueCtrl(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
      return Errorf("unexpected FIN on stream {}", s.id_);
    }
    s.remote_fin_ = true;
    ReleaseInflightLocked(s);
    if (s.local_fin_ && !s.EndHeldBack()) RemoveLocked(s);
    if (s.buffered_ == 0 && s.posted_got_ == 0) MarkDoneLocked(s);
    WakeAfterReadLocked(hold);
  }
  if (flags & kFlagRST) {
    s.reset_ = true;
    s.DropStagedLocked();
    RemoveLocked(s);
    MarkDoneLocked(s);
    s.Signal();
    space_cv_.notify_all();
  }
  return Ok();
}

Status Session::HandleFrameLocked(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.Has(kFlagSYN)) {
        EnqueueCtrl(FrameType::kPing, kFlagACK, 0, h.length);
      } else {
        if (keepalive_ping_ && *keepalive_ping_ == h.length) {
          keepalive_ping_.reset();
          ping_timer_.cancel();
          ScheduleKeepAlive();
        }
        auto it = pings_.find(h.length);
        if (it != pings_.end()) {
          *it->second = true;
          pings_.erase(it);
          open_cv_.notify_all();
        }
      }
      return Ok();
    case FrameType::kGoAway:
      switch (h.length) {
        case kGoAwayNormal:
          log::Warn("Multiplexer peer sent a go away; no new streams", {{"reason", "normal"}});
          remote_goaway_ = true;
          open_cv_.notify_all();
          return Ok();
        case kGoAwayProtoErr:
          return ErrRemoteProtocolError;
        case kGoAwayInternalErr:
          return ErrRemoteInternalError;
        default:
          return Errorf("unexpected go away received (code {})", h.length);
      }
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
  }
  cur_.reset();
  if (h.Has(kFlagSYN)) {
    if (local_goaway_) {
      log::Warn("Multiplexer reset a new stream after our go away", {{"stream", h.stream_id}});
      EnqueueCtrl(FrameType::kWindowUpdate, kFlagRST, h.stream_id, 0);
      return Ok();
    }
    if (streams_.count(h.stream_id) != 0) {
      EnqueueCtrl(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
      return Errorf("duplicate stream {} initiated", h.stream_id);
    }
    if (accept_q_.size() >= config_.accept_backlog) {
      log::Warn("Multiplexer backlog exceeded; resetting the new stream",
                {{"stream", h.stream_id}, {"backlog", config_.accept_backlog}});
      EnqueueCtrl(FrameType::kWindowUpdate, kFlagRST, h.stream_id, 0);
      return Ok();
    }
    auto s = std::shared_ptr<Stream>(new Stream(shared_from_this(), h.stream_id));
    Owns(*s);
    s->in_map_ = true;
    s->recv_window_ = kInitialStreamWindow;
    streams_[h.stream_id] = s;
    if (on_accept_) {
      // Acknowledged with this read's flush; handed on after it.
      AcknowledgeLocked(*s);
      accepted_.push_back(s);
    } else {
      accept_q_.push_back(s);
      accept_cv_.notify_one();
    }
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    if (h.type == FrameType::kData && h.length > 0) {
      log::Debug("Multiplexer discarding data for a closed stream", {{"stream", h.stream_id}});
    }
    return Ok();
  }
  Stream& s = *it->second;
  auto hold = it->second;  // ProcessFlags may drop it from the map
  Owns(s);
  Owns(*hold);
  if (h.type == FrameType::kWindowUpdate) {
    VN_TRY(ProcessFlagsLocked(hold, h.flags));
    // An update that grants nothing (a bare acknowledgement, which every
    // stream we open gets) changes nothing a reader or writer waits for;
    // waking its thread for it would cost as much as the answer's own
    // wake-up. An end or a reset in it has woken the stream already.
    if (h.length == 0) return Ok();
    s.send_window_ += h.length;
    if (SendStagedLocked(s)) KickLocked();
    // A writer with plenty still held back has nothing to do yet; flags
    // (FIN, RST) signal the stream themselves.
    if (s.staged_bytes_ > Stream::kStageLimit / 2) return Ok();
    WakeAfterReadLocked(hold);
    return Ok();
  }
  VN_TRY(ProcessFlagsLocked(hold, h.flags));
  if (h.length == 0) return Ok();
  if (h.length > s.recv_window_) {
    EnqueueCtrl(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
    return Errorf("receive window exceeded (stream {}, window {}, length {})", s.id_,
                  s.recv_window_, h.length);
  }
  s.recv_window_ -= h.length;
  cur_ = std::move(hold);
  return Ok();
}

Status Session::HandlePayloadLocked(const FrameHeader& h, std::span<const char> piece) {
  if (!cur_ || cur_->id_ != h.stream_id) return Ok();  // discarded
  Stream& s = *cur_;
  Owns(s);
  Owns(*cur_);
  if (s.read_closed_ || s.reset_ || piece.empty()) return Ok();
  if (s.recv_.empty() && s.posted_got_ < s.posted_.size()) {
    // A reader waits: its buffer takes the bytes at once, they count as
    // consumed, and the window update need not wait for it to wake.
    size_t k = std::min(piece.size(), s.posted_.size() - s.posted_got_);
    std::memcpy(s.posted_.data() + s.posted_got_, piece.data(), k);
    s.posted_got_ += k;
    piece = piece.subspan(k);
    if (!s.remote_fin_) MaybeWindowUpdateLocked(s, 0);
  }
  if (piece.empty()) {
    // nothing left for the queue
  } else if (piece.size() >= kShareAtLeast) {
    s.recv_.push_back({in_, piece.data(), piece.size()});
    in_shared_ = true;
  } else {
    auto copy = std::make_shared<const FrameBuf>(piece.begin(), piece.end());
    const char* data = copy->data();
    s.recv_.push_back({std::move(copy), data, piece.size()});
  }
  s.buffered_ += piece.size();
  WakeAfterReadLocked(cur_);
  return Ok();
}

void Session::WakeAfterReadLocked(const std::shared_ptr<Stream>& s) {
  if (s->wake_pending_) return;
  s->wake_pending_ = true;
  wake_.push_back(s);
}

void Session::CloseLocked(const Error& err) {
  if (closed_) return;
  closed_ = true;
  close_err_ = err;
  for (auto& [id, s] : streams_) {
    Owns(*s);
    s->in_map_ = false;
    s->inflight_ = false;
    s->Signal();
    if (!s->done_fired_) {
      s->done_fired_ = true;
      done_pending_.push_back(s);
    }
  }
  for (auto& s : accept_q_) {
    Owns(*s);
    if (!s->done_fired_) {
      s->done_fired_ = true;
      done_pending_.push_back(s);
    }
  }
  streams_.clear();
  accept_q_.clear();
  accepted_.clear();
  on_accept_.reset();  // it may hold what holds this session
  cur_.reset();
  for (auto& w : wake_) w->Signal();  // ended in this read, perhaps out of streams_ already
  wake_.clear();
  if (const Stream* leader = lead_stream_.load()) PokeLead(*leader);
  open_deadlines_.clear();
  close_deadlines_.clear();
  data_q_.clear();
  ctrl_.clear();
  inflight_count_ = 0;
  accept_cv_.notify_all();
  open_cv_.notify_all();
  space_cv_.notify_all();
  ended_cv_.notify_all();
  conn_->Shutdown();
  asio::post(conn_->Context(), [this] { TeardownIo(); });
}

// ------------------------------------------------------------ I/O thread

void Session::Fail(const Error& err) {
  MutexLock lock(mu_);
  CloseLocked(err);
  auto fire = TakeDoneLocked();
  lock.unlock();
  Fire(std::move(fire));
}

void Session::TeardownIo() {
  work_.reset();
  tick_timer_.cancel();
  write_timer_.cancel();
  keepalive_timer_.cancel();
  ping_timer_.cancel();
  deadline_timer_.cancel();
  conn_->Cancel();
}

void Session::StartRead() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
  }
  FreshReadBuffer();
  conn_->AsyncReadSome(asio::buffer(*in_), [this](const error_code& ec, size_t n) { OnRead(ec, n); });
}

void Session::OnRead(const error_code& ec, size_t n) {
  MutexLock lock(mu_);
  if (!HandleReadLocked(ec, n)) return;
  lock.unlock();
  StartRead();
}

bool Session::HandleReadLocked(const error_code& ec, size_t n) {
  if (ec) {
    if (!IsQuietEnd(ec)) log::Error("Multiplexer failed to read", {{"error", ec.message()}});
    CloseLocked(ec == asio::error::eof ? ErrSessionShutdown : Error::New(ec.message()));
    auto fire = TakeDoneLocked();
    mu_.unlock();
    Fire(std::move(fire));
    mu_.lock();
    return false;
  }
  if (closed_) return false;
  feeding_ = true;
  Status st = decoder_->Feed(std::span<const char>(in_->data(), n));
  feeding_ = false;
  if (!st.ok()) {
    lead_ = Lead::kOff;  // nothing more is read
    Error err = st.error();
    if (err.Is(ErrRemoteProtocolError) || err.Is(ErrRemoteInternalError)) {
      log::Warn("Multiplexer peer sent a go away; ending the session", {{"error", err}});
    } else {
      log::Warn("Multiplexer protocol error; ending the session", {{"error", err}});
      // A frame we cannot read: the peer learns why (the frame handlers
      // queue their own go away).
      if (err.Is(ErrInvalidVersion) || err.Is(ErrInvalidMsgType)) {
        EnqueueCtrl(FrameType::kGoAway, 0, 0, kGoAwayProtoErr, false);
      }
    }
    auto fire = TakeDoneLocked();
    if (writing_ || ctrl_.empty()) {
      CloseLocked(err);
      auto more = TakeDoneLocked();  // streams ended before the bad frame stay in fire
      fire.insert(fire.end(), more.begin(), more.end());
      mu_.unlock();
      Fire(std::move(fire));
      mu_.lock();
      return false;
    }
    // Let the GoAway queued by the handler reach the peer before hanging
    // up; the write and its timer belong to the I/O thread.
    auto last = std::make_shared<std::vector<char>>();
    last->swap(ctrl_);
    writing_ = true;
    mu_.unlock();
    Fire(std::move(fire));
    asio::post(conn_->Context(), [this, last, err] {
      uint64_t gen = ++write_gen_;
      write_timer_.expires_after(config_.write_timeout);
      write_timer_.async_wait([this, gen, err](const error_code& e) {
        if (!e && gen == write_gen_) Fail(err);
      });
      conn_->AsyncWrite({asio::buffer(*last)}, [this, last, err](const error_code&, size_t) {
        ++write_gen_;
        write_timer_.cancel();
        Fail(err);
      });
    });
    mu_.lock();
    return false;
  }
  std::vector<std::shared_ptr<Stream>> wake;
  wake.swap(wake_);
  for (auto& w : wake) {
    Owns(*w);
    w->wake_pending_ = false;
  }
  // Window updates (and the frames they let go) leave before the next
  // read, and before the woken threads take the processor from this one.
  FlushLocked();
  auto fire = TakeDoneLocked();
  std::vector<std::shared_ptr<Stream>> accepted;
  std::shared_ptr<const AcceptFn> on_accept;
  if (!accepted_.empty() && on_accept_) {
    accepted.swap(accepted_);
    on_accept = on_accept_;
    handing_ = true;
  }
  mu_.unlock();
  for (auto& w : wake) {
    // Only the reader's own thread reads: no other Read leads now.
    w->cv_.notify_all();
    w->FireReadable();
  }
  Fire(std::move(fire));
  mu_.lock();
  if (on_accept) {
    mu_.unlock();
    for (auto& s : accepted) (*on_accept)(std::move(s));
    on_accept.reset();
    mu_.lock();
    handing_ = false;
    accept_cv_.notify_all();
  }
  return !closed_;
}

void Session::FreshReadBuffer() {
  // A buffer that streams may still hold pieces of is left to them.
  if (in_shared_) {
    in_ = pool_->Get();
    in_shared_ = false;
  }
}

void Session::LeadLocked(Stream& self, const std::function<bool()>& done,
                         bool read_on, Clock::time_point until) {
  lead_ = Lead::kStream;
  ++lead_gen_;
  lead_stream_.store(&self);
  // Arrivals are this thread's to read now: they need not wake the I/O
  // thread, whose wait for them is held back until the reading ends.
  if (io_watching_ && !io_paused_) {
    io_paused_ = true;
    conn_->PauseWaitReadable(true);
  }
  bool drained = false;
  // Once its data is there, the leader reads on a little while nobody
  // else waits, so that it leaves the connection drained: the next Read
  // finds its data here, and the I/O thread is not woken to read the rest.
  int ahead = 2;
  while (!closed_ && lead_ == Lead::kStream) {
    bool mine = done();
    if (mine && (!read_on || drained || ahead-- == 0 || !read_waiters_.empty() ||
                 self.posted_got_ == 0)) {
      break;
    }
    if (!mine && Clock::now() >= until) break;
    mu_.unlock();
    FreshReadBuffer();
    short want = 0;
    error_code ec;
    size_t n = conn_->ReadNow(std::span<char>(in_->data(), in_->size()), want, ec);
    if (n == 0 && !ec) {
      drained = true;
      if (!mine) PollLead(want, until);
      mu_.lock();
      continue;
    }
    mu_.lock();
    drained = want != 0;
    if (!HandleReadLocked(ec, n)) break;
  }
  lead_stream_.store(nullptr);
  if (io_paused_) {
    io_paused_ = false;
    conn_->PauseWaitReadable(false);
  }
  if (lead_ != Lead::kStream) return;
  lead_ = Lead::kNone;
  if (closed_ || HandOnLocked()) return;
  // What is left, or arrives while no stream reads, is the I/O thread's.
  if (!drained || (!io_watching_ && !io_ticking_)) PostIoReadLocked();
}

bool Session::HandOnLocked() {
  for (Stream* w : read_waiters_) {
    Owns(*w);
    if (ReadableLocked(*w)) continue;
    w->cv_.notify_all();
    return true;
  }
  return false;
}

void Session::PostIoReadLocked() {
  if (io_read_posted_ || closed_) return;
  io_read_posted_ = true;
  asio::post(conn_->Context(), [this] {
    {
      MutexLock lock(mu_);
      io_read_posted_ = false;
    }
    IoRead();
  });
}

void Session::PokeLead(const Stream& s) {
  if (lead_stream_.load(std::memory_order_relaxed) != &s) return;
  uint64_t one = 1;
  (void)!::write(poke_fd_, &one, sizeof one);
}

void Session::PollLead(short want, Clock::time_point until) {
  pollfd fds[2] = {{conn_->Fd(), want, 0}, {poke_fd_, POLLIN, 0}};
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }
  if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t v;
    (void)!::read(poke_fd_, &v, sizeof v);
  }
}

void Session::IoRead(bool looked_again) {
  MutexLock lock(mu_);
  if (closed_) return;
  if (lead_ == Lead::kStream) {
    // A stream's Read reads: look again now and then while the reading
    // changes hands (a stream read in a loop), in case it stops with
    // nobody to take over; not while one Read waits on (its end calls
    // for the I/O thread then).
    if (io_ticking_ || (looked_again && lead_gen_ == looked_gen_)) return;
    io_ticking_ = true;
    looked_gen_ = lead_gen_;
    tick_timer_.expires_after(kLookAgain);
    tick_timer_.async_wait([this](const error_code& e) {
      {
        MutexLock lock(mu_);
        io_ticking_ = false;
      }
      if (!e) IoRead(true);
    });
    return;
  }
  if (lead_ != Lead::kNone) return;
  lead_ = Lead::kIo;
  lock.unlock();
  FreshReadBuffer();
  short want = 0;
  error_code ec;
  size_t n = conn_->ReadNow(std::span<char>(in_->data(), in_->size()), want, ec);
  lock.lock();
  if (n > 0 || ec) {
    if (!HandleReadLocked(ec, n)) return;
  }
  if (lead_ == Lead::kOff) return;
  lead_ = Lead::kNone;
  if (closed_ || HandOnLocked()) return;
  if (want == 0) {
    // More may be there: on after what else waits on the context.
    PostIoReadLocked();
    return;
  }
  if (io_watching_) return;
  io_watching_ = true;
  // Armed in this thread right after the read that found nothing.
  conn_->AsyncWaitReadable([this](const error_code& e) { OnConnReadable(e); });
}

void Session::OnConnReadable(const error_code& ec) {
  {
    MutexLock lock(mu_);
    io_watching_ = false;
  }
  if (!ec) IoRead();
}

std::vector<asio::const_buffer> Session::TakeBatchLocked() {
  ctrl_batch_.clear();
  ctrl_batch_.swap(ctrl_);
  data_batch_.clear();
  batch_payload_ = 0;
  size_t bytes = 0;
  while (!data_q_.empty() && data_batch_.size() < 64 && bytes < 1024 * 1024) {
    bytes += data_q_.front().bytes.size();
    batch_payload_ += data_q_.front().payload;
    data_batch_.push_back(std::move(data_q_.front().bytes));
    data_q_.pop_front();
  }
  writing_ = true;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(data_batch_.size() + 1);
  if (!ctrl_batch_.empty()) bufs.push_back(asio::buffer(ctrl_batch_));
  for (auto& c : data_batch_) bufs.push_back(asio::buffer(c));
  return bufs;
}

void Session::FinishBatchLocked() {
  writing_ = false;
  for (auto& b : data_batch_) {
    if (spare_.size() >= kSpares) break;
    if (b.capacity() < frame_payload_) continue;
    b.clear();  // a spare that has to grow copies nothing
    spare_.push_back(std::move(b));
  }
  data_batch_.clear();
  if (!closed_) {
    queued_ -= std::min(queued_, batch_payload_);
    space_cv_.notify_all();
  }
}

void Session::StartWrite() {
  MutexLock lock(mu_);
  kick_posted_ = false;
  if (closed_ || writing_) return;
  if (ctrl_.empty() && data_q_.empty()) return;
  auto bufs = TakeBatchLocked();
  lock.unlock();
  WriteBatch(std::move(bufs));
}

void Session::WriteBatch(std::vector<asio::const_buffer> bufs) {
  uint64_t gen = ++write_gen_;
  write_timer_.expires_after(config_.write_timeout);
  write_timer_.async_wait([this, gen](const error_code& ec) {
    if (ec || gen != write_gen_) return;
    log::Error("Multiplexer write timed out", {{"timeout", config_.write_timeout}});
    Fail(ErrConnectionWriteTimeout);
  });
  conn_->AsyncWrite(std::move(bufs), [this](const error_code& ec, size_t) { OnWrite(ec); });
}

void Session::OnWrite(const error_code& ec) {
  ++write_gen_;
  write_timer_.cancel();
  if (ec) {
    if (!IsQuietEnd(ec)) log::Error("Multiplexer failed to write", {{"error", ec.message()}});
    Fail(Error::New(ec.message()));
    return;
  }
  {
    MutexLock lock(mu_);
    FinishBatchLocked();
  }
  StartWrite();
}

void Session::ScheduleKeepAlive() {
  if (!config_.keep_alive) return;
  keepalive_timer_.expires_after(config_.keep_alive_interval);
  keepalive_timer_.async_wait([this](const error_code& ec) {
    if (!ec) SendKeepAlive();
  });
}

void Session::SendKeepAlive() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    uint32_t id = next_ping_++;
    keepalive_ping_ = id;
    EnqueueCtrl(FrameType::kPing, kFlagSYN, 0, id);
  }
  ping_timer_.expires_after(config_.write_timeout);
  ping_timer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    {
      MutexLock lock(mu_);
      if (!keepalive_ping_) return;
    }
    log::Error("Multiplexer keepalive failed", {{"error", ErrTimeout}});
    Fail(ErrKeepAliveTimeout);
  });
}

void Session::ArmTimers() {
  std::optional<Clock::time_point> next;
  {
    MutexLock lock(mu_);
    timers_posted_ = false;
    if (closed_) return;
    if (!open_deadlines_.empty()) next = open_deadlines_.front().first;
    if (!close_deadlines_.empty()) {
      auto t = close_deadlines_.front().first;
      if (!next || t < *next) next = t;
    }
  }
  if (!next) return;
  deadline_timer_.expires_at(*next);
  deadline_timer_.async_wait([this](const error_code& ec) {
    if (!ec) OnTimers();
  });
}

void Session::OnTimers() {
  MutexLock lock(mu_);
  if (closed_) return;
  auto now = Clock::now();
  while (!open_deadlines_.empty()) {
    auto s = open_deadlines_.front().second.lock();
    if (!s) {
      open_deadlines_.pop_front();
      continue;
    }
    Owns(*s);
    if (!s->inflight_) {
      open_deadlines_.pop_front();
      continue;
    }
    if (open_deadlines_.front().first > now) break;
    log::Error("Multiplexer aborted a stream open; the peer did not acknowledge it",
               {{"stream", s->id_}, {"timeout", config_.stream_open_timeout}});
    CloseLocked(ErrStreamOpenTimeout);
    auto fire = TakeDoneLocked();
    lock.unlock();
    Fire(std::move(fire));
    return;
  }
  while (!close_deadlines_.empty()) {
    auto s = close_deadlines_.front().second.lock();
    if (!s) {
      close_deadlines_.pop_front();
      continue;
    }
    Owns(*s);
    if (!s->in_map_ || (s->remote_fin_ && !s->EndHeldBack()) || s->reset_) {
      close_deadlines_.pop_front();
      continue;
    }
    if (close_deadlines_.front().first > now) break;
    close_deadlines_.pop_front();
    log::Warn("Multiplexer reset a stream the peer did not end in time",
              {{"stream", s->id_}, {"timeout", config_.stream_close_timeout}});
    s->reset_ = true;
    s->DropStagedLocked();
    EnqueueCtrl(FrameType::kWindowUpdate, kFlagRST, s->id_, 0);
    RemoveLocked(*s);
    s->Signal();
  }
  auto fire = TakeDoneLocked();
  timers_posted_ = true;
  lock.unlock();
  Fire(std::move(fire));
  ArmTimers();
}

}  // namespace vennic::cluster
