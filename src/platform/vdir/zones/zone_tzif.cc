/*
 * Decodes a TZif file into sorted transition times, the offset each one starts, and an optional
 * yearly rule, then converts between UTC and wall time from them. Parsing checks the header's
 * counts against the file size before touching the data, then hands the footer text to a small
 * cursor-based parser. Queries before the last listed transition use a binary search; from there
 * on the rule, if present, is expanded into concrete changes for the years around the instant. The
 * wall-time conversion is built on those same lookups and verifies each candidate offset against
 * them.
 */
#include "platform/vdir/zones/zone_tzif.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "platform/vdir/zones/zone_wall_time.h"

namespace tolve::vdir {

namespace {

// RFC 8536 bounds offsets to under 26 hours either way.
constexpr int32_t kMaxOffset = 26 * 3600 - 1;
// tzdata's largest zone lists some 240 transitions; anything far beyond is not tzdata.
constexpr uint32_t kMaxTransitions = 100000;
// A transition names its type in a single byte, so no more than 256 types can be referred to.
constexpr uint32_t kMaxTypes = 256;

// TZif numbers are big-endian. Each byte is widened to unsigned before shifting, since a high byte
// of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int64_t be64(const unsigned char* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4));
}

struct Header {
  char version = 0;
  // Counts from the header: time is the number of transitions, type the number of 6-byte offset
  // records, chars the bytes of abbreviation text.
  uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;

  // Bytes of the data block that follows, with `timeSize`-byte times.
  uint64_t blockSize(unsigned timeSize) const {
    // Summed in 64 bits, so that large 32-bit counts cannot wrap around and pass the size checks
    // in parse.
    return uint64_t{time} * timeSize + time + uint64_t{type} * 6 + chars + uint64_t{leap} * (timeSize + 4) + isstd +
           isut;
  }
};

constexpr size_t kHeaderSize = 44;

// The size test comes first: compare throws when at lies past the end, and the fixed-position
// reads below need all 44 bytes.
std::optional<Header> headerAt(std::string_view bytes, size_t at) {
  if (bytes.size() < at + kHeaderSize || bytes.compare(at, 4, "TZif") != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  Header h;
  h.version = static_cast<char>(p[4]);
  h.isut = be32(p + 20);
  h.isstd = be32(p + 24);
  h.leap = be32(p + 28);
  h.time = be32(p + 32);
  h.type = be32(p + 36);
  h.chars = be32(p + 40);
  // At least one type is required because parse takes the offset before the first transition from
  // type 0. The upper limits also bound what parse allocates.
  if (h.type == 0 || h.type > kMaxTypes || h.time > kMaxTransitions) return std::nullopt;
  if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) return std::nullopt;
  return h;
}

// A reader of the POSIX TZ text of a TZif footer.
class Cursor {
 public:
  // Keeps a view, so the text must outlive the cursor. A method that fails may already have moved
  // forward, so callers give up at the first failure instead of trying another reading.
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  // The end reads as a NUL, which lets take fail there without a bounds check of its own.
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  // A zone abbreviation: three or more letters, or "<...>" of letters, digits and signs.
  bool name() {
    // The quoted form allows abbreviations that are themselves numbers, as in "<+0330>-3:30";
    // without the brackets the digits would be taken for the offset.
    if (take('<')) {
      size_t n = 0;
      while (!done() && peek() != '>') {
        const char c = peek();
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++at_;
        ++n;
      }
      return take('>') && n > 0;
    }
    size_t n = 0;
    while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) ++at_, ++n;
    return n >= 3;
  }

  // "[+-]h[h[h]][:mm[:ss]]" in seconds, hours up to `maxHours`.
  std::optional<int32_t> clock(int maxHours) {
    int sign = 1;
    if (take('-')) sign = -1;
    else take('+');
    std::optional<int> hours = number(3);
    if (!hours || *hours > maxHours) return std::nullopt;
    int seconds = *hours * 3600;
    if (take(':')) {
      std::optional<int> minutes = number(2);
      if (!minutes || *minutes > 59) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        std::optional<int> secs = number(2);
        if (!secs || *secs > 59) return std::nullopt;
        seconds += *secs;
      }
    }
    // The sign covers minutes and seconds too: "-5:30" gives -(18000 + 1800) = -19800.
    return sign * seconds;
  }

  // Stops after maxDigits even if more digits follow; the leftover digit then fails the caller's
  // next check. Callers ask for at most three digits, so value cannot overflow.
  std::optional<int> number(size_t maxDigits) {
    size_t n = 0;
    int value = 0;
    while (n < maxDigits && !done() && std::isdigit(static_cast<unsigned char>(peek()))) {
      value = value * 10 + (peek() - '0');
      ++at_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Reads text such as "CET-1CEST,M3.5.0,M10.5.0/3": here standard becomes 3600, daylight 7200, and
// the end time 10800. Text that stops after the first offset gives a rule without daylight saving.
std::optional<TzifZone::Rule> TzifZone::parseRule(std::string_view text) {
  Cursor in(text);
  Rule rule;
  if (!in.name()) return std::nullopt;
  std::optional<int32_t> standard = in.clock(24);
  if (!standard) return std::nullopt;
  rule.standard = -*standard;  // POSIX counts hours west of Greenwich
  if (in.done()) return rule;
  if (!in.name()) return std::nullopt;
  rule.hasDaylight = true;
  // Daylight time is one hour ahead unless the text says otherwise: "EST5EDT" gives -18000 and
  // -14400.
  rule.daylight = rule.standard + 3600;
  if (!in.done() && in.peek() != ',') {
    std::optional<int32_t> daylight = in.clock(24);
    if (!daylight) return std::nullopt;
    rule.daylight = -*daylight;
  }
  // Fills one date of the rule. Without a "/time" part, d.time keeps its default of 7200, which is
  // 02:00.
  auto date = [&](RuleDate& d) {
    if (in.take('J')) {
      d.kind = RuleDate::Kind::julianNoLeap;
      std::optional<int> n = in.number(3);
      if (!n || *n < 1 || *n > 365) return false;
      d.a = *n;
    } else if (in.take('M')) {
      d.kind = RuleDate::Kind::monthWeekDay;
      std::optional<int> m = in.number(2);
      if (!m || *m < 1 || *m > 12 || !in.take('.')) return false;
      std::optional<int> w = in.number(1);
      if (!w || *w < 1 || *w > 5 || !in.take('.')) return false;
      std::optional<int> day = in.number(1);
      if (!day || *day > 6) return false;
      d.a = *m, d.b = *w, d.c = *day;
    } else {
      d.kind = RuleDate::Kind::dayOfYear;
      std::optional<int> n = in.number(3);
      if (!n || *n > 365) return false;
      d.a = *n;
    }
    if (in.take('/')) {
      std::optional<int32_t> time = in.clock(167);  // RFC 8536 allows -167 to 167 hours
      if (!time) return false;
      d.time = *time;
    }
    return true;
  };
  if (in.done()) {
    // No rule given: the C library's default, the United States' rule since 2007.
    rule.start = RuleDate{RuleDate::Kind::monthWeekDay, 3, 2, 0, 7200};
    rule.end = RuleDate{RuleDate::Kind::monthWeekDay, 11, 1, 0, 7200};
    return rule;
  }
  // Leftover text rejects the whole rule, since a half-understood one would give wrong offsets for
  // every later year.
  if (!in.take(',') || !date(rule.start) || !in.take(',') || !date(rule.end) || !in.done()) return std::nullopt;
  if (std::abs(rule.standard) > kMaxOffset || std::abs(rule.daylight) > kMaxOffset) return std::nullopt;
  return rule;
}

std::optional<TzifZone> TzifZone::parse(std::string_view bytes) {
  std::optional<Header> h = headerAt(bytes, 0);
  if (!h) return std::nullopt;
  size_t at = kHeaderSize;
  unsigned timeSize = 4;
  if (h->version >= '2') {
    // Versions 2 and later repeat the data with 64-bit times after the first block.
    const uint64_t skip = h->blockSize(4);
    // headerAt has shown that the header fits, so the subtraction cannot go below zero. Comparing
    // before the cast also keeps at from moving past the end.
    if (skip > bytes.size() - at) return std::nullopt;
    at += static_cast<size_t>(skip);
    h = headerAt(bytes, at);
    if (!h) return std::nullopt;
    at += kHeaderSize;
    timeSize = 8;
  }
  if (h->leap != 0) return std::nullopt;  // times counted with leap seconds: not civil time
  // This one check covers every read of times, type indexes and type records below.
  if (h->blockSize(timeSize) > bytes.size() - at) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  const unsigned char* types = p + size_t{h->time} * timeSize;
  const unsigned char* infos = types + h->time;

  std::vector<int32_t> typeOffsets(h->type);
  for (uint32_t i = 0; i < h->type; ++i) {
    // Each record starts with a signed 32-bit offset; its other two bytes are not needed here.
    const int32_t offset = static_cast<int32_t>(be32(infos + i * 6));
    if (offset < -kMaxOffset || offset > kMaxOffset) return std::nullopt;
    typeOffsets[i] = offset;
  }
  TzifZone zone;
  zone.initial_ = typeOffsets[0];
  zone.times_.reserve(h->time);
  zone.offsets_.reserve(h->time);
  for (uint32_t i = 0; i < h->time; ++i) {
    const int64_t time = timeSize == 8 ? be64(p + i * 8) : static_cast<int32_t>(be32(p + i * 4));
    // Strictly ascending times are what the binary searches in offsetAt and transitionsBetween
    // rely on.
    if (!zone.times_.empty() && time <= zone.times_.back()) return std::nullopt;
    if (types[i] >= h->type) return std::nullopt;
    zone.times_.push_back(time);
    zone.offsets_.push_back(typeOffsets[types[i]]);
  }
  if (timeSize == 8) {
    // The footer: "\n<POSIX TZ string>\n"; an empty one means no rule.
    const size_t footer = at + static_cast<size_t>(h->blockSize(8));
    // A missing, empty or unparsable footer does not fail the file: rule_ stays empty and the last
    // listed offset holds from then on.
    if (footer < bytes.size() && bytes[footer] == '\n') {
      const size_t end = bytes.find('\n', footer + 1);
      if (end != std::string_view::npos && end > footer + 1)
        zone.rule_ = parseRule(bytes.substr(footer + 1, end - footer - 1));
    }
  }
  return zone;
}

int64_t TzifZone::dayIn(int64_t year, const RuleDate& d) {
  using namespace std::chrono;
  const std::chrono::year y = civilYear(year);
  const int64_t january1 = dayNumber(y / January / 1);
  switch (d.kind) {
    case RuleDate::Kind::julianNoLeap:  // February 29 is never counted
      // J60 is March 1 in every year: January 1 plus 59 days is already that in 2023 but February
      // 29 in 2024, hence the extra day.
      return january1 + d.a - 1 + (y.is_leap() && d.a >= 60 ? 1 : 0);
    case RuleDate::Kind::dayOfYear:  // counted from 0, February 29 included
      return january1 + d.a;
    case RuleDate::Kind::monthWeekDay:
      break;
  }
  // Week 5 is the month's last such weekday.
  const month m(static_cast<unsigned>(d.a));
  // Both POSIX and std::chrono::weekday count Sunday as 0, so the number passes through unchanged.
  const weekday w(static_cast<unsigned>(d.c));
  const sys_days day = d.b >= 5 ? sys_days(y / m / w[last]) : sys_days(y / m / w[static_cast<unsigned>(d.b)]);
  return day.time_since_epoch().count();
}

// Requires rule_ with daylight saving. For Berlin, a start at 02:00 standard and an end at 03:00
// daylight both come out as 01:00 UTC.
void TzifZone::ruleChanges(int64_t year, Transition out[2]) const {
  const Rule& r = *rule_;
  auto local = [&](const RuleDate& d) { return dayIn(year, d) * kDay + d.time; };
  // The start is given in standard time, the end in daylight saving time.
  const Transition start{local(r.start) - r.standard, r.standard, r.daylight};
  const Transition end{local(r.end) - r.daylight, r.daylight, r.standard};
  // On a tie the end goes first, so that a rule of all-year daylight saving keeps it.
  if (start.at < end.at) {
    out[0] = start, out[1] = end;
  } else {
    out[0] = end, out[1] = start;
  }
}

int32_t TzifZone::ruleOffsetAt(int64_t utc) const {
  const Rule& r = *rule_;
  if (!r.hasDaylight) return r.standard;
  // Three years are expanded because the change in force may belong to the year before: in a
  // southern January, daylight saving began the previous October. A change's time of day can also
  // push it across New Year.
  const int64_t year = yearOf(utc + r.standard);
  Transition changes[6];
  for (int i = 0; i < 3; ++i) ruleChanges(year - 1 + i, changes + 2 * i);
  // Stability matters when one year's end coincides with the next year's start: the end stays
  // first, so the start wins and daylight saving continues unbroken.
  std::stable_sort(changes, changes + 6, [](const Transition& a, const Transition& b) { return a.at < b.at; });
  int32_t offset = changes[0].before;
  for (const Transition& t : changes) {
    if (t.at > utc) break;
    offset = t.after;
  }
  return offset;
}

int32_t TzifZone::offsetAt(int64_t utc) const {
  if (times_.empty()) return rule_ ? ruleOffsetAt(utc) : initial_;
  if (utc < times_.front()) return initial_;
  if (utc >= times_.back() && rule_) return ruleOffsetAt(utc);
  // upper_bound finds the first transition after utc, so the one before it is in force. The test
  // against times_.front() above keeps this index from going below zero.
  const size_t i = static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), utc) - times_.begin()) - 1;
  return offsets_[i];
}

size_t TzifZone::transitionsBetween(int64_t from, int64_t to, Transition* out, size_t capacity) const {
  size_t n = 0;
  for (auto it = std::lower_bound(times_.begin(), times_.end(), from); it != times_.end() && *it <= to; ++it) {
    const size_t i = static_cast<size_t>(it - times_.begin());
    if (n == capacity) return n;
    out[n++] = Transition{*it, i == 0 ? initial_ : offsets_[i - 1], offsets_[i]};
  }
  if (!rule_ || !rule_->hasDaylight) return n;
  // With no listed transitions the rule governs all time, so nothing is cut off below.
  const int64_t after = times_.empty() ? std::numeric_limits<int64_t>::min() : times_.back();
  if (to <= after) return n;
  const int64_t lo = std::max(from, after);
  // One extra year on each side catches changes whose local date or time of day lands them in a
  // neighbouring UTC year; the test inside drops those out of range.
  for (int64_t year = yearOf(lo + rule_->standard) - 1; year <= yearOf(to + rule_->standard) + 1; ++year) {
    Transition changes[2];
    ruleChanges(year, changes);
    for (const Transition& t : changes) {
      // A change at the last listed transition is skipped, as the table has already supplied it.
      if (t.at <= after || t.at < from || t.at > to) continue;
      if (n == capacity) return n;
      out[n++] = t;
    }
  }
  return n;
}

int64_t TzifZone::instantOf(int64_t wall) const {
  // Every instant that shows `wall` lies within the largest offset of it.
  const int64_t from = wall - kMaxOffset - 1;
  const int64_t to = wall + kMaxOffset + 1;
  // The offset at the window's start already includes a change at exactly that second, so the
  // search for transitions begins one second later.
  const int32_t base = offsetAt(from);
  Transition near[16];
  const size_t n = transitionsBetween(from + 1, to, near, std::size(near));
  auto offsetAtNear = [&](int64_t t) {
    int32_t offset = base;
    for (size_t i = 0; i < n && near[i].at <= t; ++i) offset = near[i].after;
    return offset;
  };
  std::optional<int64_t> first;
  auto consider = [&](int32_t offset) {
    const int64_t t = wall - offset;
    // A candidate counts if its offset is really in effect at the instant it yields. Berlin's
    // 02:30 on 27 October 2024 fits both 00:30 UTC at +2 and 01:30 UTC at +1; the earlier is kept.
    if (offsetAtNear(t) == offset && (!first || t < *first)) first = t;
  };
  consider(base);
  for (size_t i = 0; i < n; ++i) consider(near[i].after);
  if (first) return *first;
  // Skipped by a gap: read with the offset before it.
  for (size_t i = 0; i < n; ++i) {
    // A gap covers wall times from at + before up to at + after. Berlin's 02:30 on 31 March 2024
    // falls in 02:00 to 03:00, so it becomes 01:30 UTC, which clocks show as 03:30.
    const Transition& t = near[i];
    if (t.after > t.before && t.at + t.before <= wall && wall < t.at + t.after) return wall - t.before;
  }
  return wall - base;
}

}  // namespace tolve::vdir
