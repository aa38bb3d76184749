#include "h264_packetizer.hpp"

#include <algorithm>

namespace rtc {

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

uint8_t nal_type(std::span<const uint8_t> nal) { return nal[0] & 0x1F; }

}  // namespace

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  // Positions just after each start code.
  size_t n = s.size();
  size_t i = 0;
  size_t start = std::string::npos;
  auto push = [&](size_t end) {
    // Trailing zeros before the next start code belong to it (a 4-byte code), not to this unit.
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) out.push_back(s.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) push(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos) {
    push(n);
  } else if (n > 0) {
    out.push_back(s);  // no start code: one bare NAL unit
  }
  return out;
}

void H264Packetizer::packetize(std::span<const uint8_t> au, const Emit& emit) {
  auto nals = split_annex_b(au);
  std::erase_if(nals,
                [](auto nal) { return nal_type(nal) == kNalAud || nal_type(nal) == kNalFiller; });
  for (size_t i = 0; i < nals.size();) {
    auto nal = nals[i];
    // Runs of parameter sets go out together in one STAP-A when they fit.
    if (nal_type(nal) == kNalSps || nal_type(nal) == kNalPps) {
      size_t j = i, size = 1;
      uint8_t nri = 0;
      while (j < nals.size() && (nal_type(nals[j]) == kNalSps || nal_type(nals[j]) == kNalPps) &&
             size + 2 + nals[j].size() <= max_payload_) {
        size += 2 + nals[j].size();
        nri = std::max<uint8_t>(nri, nals[j][0] & 0x60);
        ++j;
      }
      if (j - i >= 2) {
        scratch_.clear();
        scratch_.push_back(static_cast<uint8_t>(nri | kStapA));
        for (size_t k = i; k < j; ++k) {
          scratch_.push_back(static_cast<uint8_t>(nals[k].size() >> 8));
          scratch_.push_back(static_cast<uint8_t>(nals[k].size()));
          scratch_.insert(scratch_.end(), nals[k].begin(), nals[k].end());
        }
        emit(scratch_, j == nals.size());
        i = j;
        continue;
      }
    }
    bool last_nal = i + 1 == nals.size();
    if (nal.size() <= max_payload_) {
      emit(nal, last_nal);
    } else {
      uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
      uint8_t type = nal_type(nal);
      auto rest = nal.subspan(1);
      size_t chunk = max_payload_ - 2;
      for (size_t off = 0; off < rest.size(); off += chunk) {
        size_t len = std::min(chunk, rest.size() - off);
        bool first = off == 0, end = off + len == rest.size();
        scratch_.resize(2 + len);
        scratch_[0] = indicator;
        scratch_[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
        std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(off), len, scratch_.begin() + 2);
        emit(scratch_, last_nal && end);
      }
    }
    ++i;
  }
}

}  // namespace rtc
