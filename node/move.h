// The stream cap of a move: what one receive may write is bounded by the
// size of the stream it reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vennic::node {

// Move staging lives in this directory of the apps directory: a send's
// read-only copy of the live subvolume is the identifier + kLiveBasisSuffix,
// a receive's staging directory the identifier + kRecvSuffix. The leftover
// pass tells whose staging an entry is by these names.
inline constexpr std::string_view kMovesDir = ".moves";
inline constexpr std::string_view kLiveBasisSuffix = ".live-basis";
inline constexpr std::string_view kRecvSuffix = "-recv";

// Passes at most cap bytes of body through. A stream of exactly the cap is
// whole; a stream longer than that fails the read that finds the extra
// byte with "the move stream exceeds its cap of N MB" (N in MiB), so the
// receive reading it fails instead of taking a cut stream for a whole one.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& body, int64_t cap_bytes)
      : body_(body), remaining_(cap_bytes), cap_(cap_bytes) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& body_;
  int64_t remaining_;
  const int64_t cap_;
};

}  // namespace vennic::node
