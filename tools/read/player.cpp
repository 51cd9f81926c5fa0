// The player's clock and schedule.
#include "read/player.h"

#include "read/replay.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drtool {

// Message i of the filtered recording has its stamp at m_vecAt[i]. Read opens its cursor with the
// same filter, so that an index means the same message in both.
RecordingTape::RecordingTape(Recording& rec, const Filter& filter) : m_rec(rec), m_filter(filter) {
    rec.ForEach(
        filter, [this](const Message& msg) { m_vecAt.push_back(msg.At()); }, false);
}

// m_nNext counts the messages taken from the cursor, which goes forward only. After Read(4) it is
// 5: Read(7) takes three more, while Read(2) opens a new cursor and takes three from the start.
const Message& RecordingTape::Read(size_t i) {
    // Tested first, since a repeated read also has i < m_nNext and would start the recording over.
    if (m_pLast != nullptr && i + 1 == m_nNext) return *m_pLast;
    if (!m_cursor || i < m_nNext) {
        m_cursor.reset();
        m_cursor.emplace(m_rec, m_filter, true);
        m_nNext = 0;
        m_pLast = nullptr;
    }
    while (m_nNext <= i) {
        m_pLast = m_cursor->Next();
        // The recording is read as it stood when it was opened: the stamps' read saw the same.
        if (m_pLast == nullptr) throw Error(m_rec.Path() + ": a message read before is gone");
        ++m_nNext;
    }
    return *m_pLast;
}

namespace {

void CheckSpeed(double dSpeed) {
    // Written as a negation so that NaN, which fails any comparison, is refused too.
    if (!(dSpeed >= 0) || !std::isfinite(dSpeed)) {
        throw BadValue("speed must be 0 (no waiting) or more");
    }
}

// a + b, held at the ends of int64.
int64_t Plus(int64_t a, int64_t b) {
    int64_t n = 0;
    if (__builtin_add_overflow(a, b, &n)) {
        // A sum overflows only when both have the same sign, so the sign of b tells which end was
        // passed.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return n;
}

}  // namespace

Player::Player(Tape& tape, const PlayerOptions& options, PlayerClock::time_point now)
    : m_tape(tape), m_options(options), m_bPaused(options.bStartPaused) {
    CheckSpeed(options.dSpeed);
    if (options.dMaxGapS && !(*options.dMaxGapS >= 0)) {
        throw BadValue("the longest gap must be 0 or more");
    }
    // A wait past a day, added to the clock's time in nanoseconds, could pass what int64 holds.
    if (!(options.dMaxWaitS >= 0 && options.dMaxWaitS <= kLongestMaxWaitS)) {
        throw BadValue("the longest wait must be from 0 to a day");
    }
    m_vecUpTo.reserve(tape.Size());
    for (size_t i = 0; i < tape.Size(); ++i) {
        // The greatest stamp so far, which stays sorted where stamps step back: 10, 30, 20, 40
        // gives 10, 30, 30, 40. PlaceOf's binary search needs that order.
        m_vecUpTo.push_back(i == 0 ? tape.At(0) : std::max(m_vecUpTo.back(), tape.At(i)));
    }
    if (tape.Size() > 0) m_nClockAt = tape.At(0);
    StartWait(now);
}

// Measures the silence from m_nClockAt to the message at m_nPlace, so both must be set before the
// call.
void Player::StartWait(PlayerClock::time_point from) {
    m_waitFrom = from;
    m_wait = PlayerClock::duration::zero();
    m_nSilenceMs = 0;
    if (Ended()) return;
    // In doubles: stamps of a damaged file may lie centuries apart.
    const double dSilenceMs =
        std::max(0.0, static_cast<double>(m_tape.At(m_nPlace)) - static_cast<double>(m_nClockAt));
    m_nSilenceMs = static_cast<int64_t>(dSilenceMs);
    // At speed 0 the wait stays zero but the silence is kept, so ClockAt still arrives at the
    // message's stamp.
    if (m_options.dSpeed <= 0) return;
    double dGapMs = dSilenceMs;
    if (m_options.dMaxGapS) dGapMs = std::min(dGapMs, *m_options.dMaxGapS * 1000.0);
    // The gap is cut before the speed divides it, the wait after: 10000 ms of silence with a
    // longest gap of 2 s at speed 4 waits 500 ms, if dMaxWaitS allows that much.
    const double dWaitNs = std::min(dGapMs * 1e6 / m_options.dSpeed, m_options.dMaxWaitS * 1e9);
    // Rounded up, so that no message leaves before its time.
    m_wait = std::chrono::duration_cast<PlayerClock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(dWaitNs))));
}

std::optional<PlayerClock::time_point> Player::Due() const {
    if (m_bPaused || Ended()) return std::nullopt;
    return m_waitFrom + m_wait;
}

int64_t Player::ClockAt(PlayerClock::time_point now) const {
    if (m_bPaused || Ended() || now <= m_waitFrom) return m_nClockAt;
    // Also takes the zero wait, so the division below has a divisor above zero. With 10000 ms of
    // silence in a 500 ms wait, 125 ms in gives the clock 2500 ms more.
    if (now >= m_waitFrom + m_wait) return m_nClockAt + m_nSilenceMs;
    // A cut silence passes faster, at the pace of its wait.
    const double dShare = std::chrono::duration<double>(now - m_waitFrom).count() /
                          std::chrono::duration<double>(m_wait).count();
    return m_nClockAt + static_cast<int64_t>(static_cast<double>(m_nSilenceMs) * dShare);
}

const Message* Player::Hand() {
    // Read comes first because it may throw: the clock, place and count are then unchanged.
    const Message& msg = m_tape.Read(m_nPlace);
    m_nClockAt = m_tape.At(m_nPlace);
    ++m_nPlace;
    ++m_nPlayed;
    // The clock stays at the last stamp, so a first message stamped no later follows without a
    // wait.
    if (m_nPlace == m_tape.Size() && m_options.bLoop) m_nPlace = 0;
    return &msg;
}

const Message* Player::Take(PlayerClock::time_point now) {
    const std::optional<PlayerClock::time_point> due = Due();
    if (!due || now < *due) return nullptr;
    const Message* pMsg = Hand();
    // Counted from when the message was due, not from now, so lateness does not add up: due at 100
    // ms and taken at 130, a 50 ms wait still ends at 150.
    StartWait(*due);
    return pMsg;
}

const Message* Player::Step(PlayerClock::time_point now) {
    if (!m_bPaused || Ended()) return nullptr;
    const Message* pMsg = Hand();
    StartWait(now);
    return pMsg;
}

void Player::Pause(PlayerClock::time_point now) {
    if (m_bPaused) return;
    // Must come before the flag is set, since ClockAt of a paused player just returns m_nClockAt.
    m_nClockAt = ClockAt(now);
    m_bPaused = true;
}

void Player::Resume(PlayerClock::time_point now) {
    if (!m_bPaused) return;
    m_bPaused = false;
    // Waits for what was left of the silence at the pause, however long the pause was.
    StartWait(now);
}

void Player::Toggle(PlayerClock::time_point now) {
    if (m_bPaused) {
        Resume(now);
    } else {
        Pause(now);
    }
}

size_t Player::PlaceOf(int64_t nPoint) const {
    // The first place whose running maximum reaches nPoint: with 10, 30, 30, 40, both 20 and 30
    // give place 1.
    return static_cast<size_t>(std::lower_bound(m_vecUpTo.begin(), m_vecUpTo.end(), nPoint) -
                               m_vecUpTo.begin());
}

void Player::SeekTo(int64_t nPoint, PlayerClock::time_point now) {
    if (m_vecUpTo.empty()) return;
    // Held within the recording, so PlaceOf finds a message even for a point past the end.
    m_nClockAt = std::clamp(nPoint, m_vecUpTo.front(), m_vecUpTo.back());
    m_nPlace = PlaceOf(m_nClockAt);
    StartWait(now);
}

void Player::SeekBy(int64_t nMs, PlayerClock::time_point now) {
    SeekTo(Plus(ClockAt(now), nMs), now);
}

void Player::SetSpeed(double dSpeed, PlayerClock::time_point now) {
    CheckSpeed(dSpeed);
    // The time passed is settled at the old speed first: 400 ms into 1000 ms at speed 1, a change
    // to 2 leaves 600 ms to pass in 300.
    m_nClockAt = ClockAt(now);
    m_options.dSpeed = dSpeed;
    StartWait(now);
}

void Player::Faster(PlayerClock::time_point now) {
    // Speed 0 means no waiting, so there is nothing to double and it stays.
    if (m_options.dSpeed > 0) SetSpeed(std::min(m_options.dSpeed * 2, kFastestStep), now);
}

void Player::Slower(PlayerClock::time_point now) {
    if (m_options.dSpeed > 0) SetSpeed(std::max(m_options.dSpeed / 2, kSlowestStep), now);
}

PlayerState Player::State(PlayerClock::time_point now) const {
    PlayerState state;
    state.bPaused = m_bPaused;
    state.bEnded = Ended();
    state.dSpeed = m_options.dSpeed;
    state.nAt = ClockAt(now);
    state.nPlace = m_nPlace;
    state.nTotal = m_tape.Size();
    state.nPlayed = m_nPlayed;
    if (!m_vecUpTo.empty()) {
        state.nFirstAt = m_vecUpTo.front();
        // The greatest stamp, which need not be the last message's.
        state.nLastAt = m_vecUpTo.back();
    }
    return state;
}

}  // namespace drtool
