// A player of a recording's messages that someone drives while it plays: pause, resume, seek by
// the recording's own time, speed, one message at a time. It sends nothing and reads no clock:
// the caller gives it the time with every call and sends what it hands out, so that its pacing
// is the same under a test's made-up clock as under the steady clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "read/recording.h"

namespace drtool {

// The messages a player plays, by their place in capture order.
class Tape {
  public:
    virtual ~Tape() = default;
    virtual size_t Size() const = 0;
    // The point of time (LocalMs) of message i < Size().
    virtual int64_t At(size_t i) const = 0;
    // Message i < Size() with its payload; valid until the next call.
    virtual const Message& Read(size_t i) = 0;
};

// The wanted messages of a recording. Opening reads every stamp once without the payloads and
// keeps them (8 bytes a message), so that a seek finds its message without reading. Reading on
// from the last message read is a cursor's step; any other place reads the messages before it
// again, and one before the last read starts from the first.
class RecordingTape : public Tape {
  public:
    RecordingTape(Recording& rec, const Filter& filter);
    size_t Size() const override { return m_vecAt.size(); }
    int64_t At(size_t i) const override { return m_vecAt[i]; }
    const Message& Read(size_t i) override;

  private:
    Recording& m_rec;
    Filter m_filter;
    std::vector<int64_t> m_vecAt;
    std::optional<Recording::Cursor> m_cursor;
    size_t m_nNext = 0;  // the place of the message the cursor gives next
    const Message* m_pLast = nullptr;
};

struct PlayerOptions {
    double dSpeed = 1.0;             // 2 plays twice as fast; 0 sends without waiting
    std::optional<double> dMaxGapS;  // longer silences of the recording are cut to this
    double dMaxWaitS = 60.0;         // no wait between two messages is longer than this
    bool bLoop = false;              // after the last message the first comes again
    bool bStartPaused = false;
};

// What the player is at, for a status line and the control port's answers.
struct PlayerState {
    bool bPaused = false, bEnded = false;
    double dSpeed = 1.0;
    int64_t nAt = 0;       // the recording's clock (LocalMs): where the playing has got to
    size_t nPlace = 0;     // the place of the message that comes next
    size_t nTotal = 0;     // messages on the tape
    int64_t nPlayed = 0;   // messages handed out since the start, again after a seek or a loop
    int64_t nFirstAt = 0;  // the first and the last message's time, for the share played
    int64_t nLastAt = 0;
};

// Speeds the keys step between, doubling and halving.
constexpr double kSlowestStep = 1.0 / 64, kFastestStep = 1024.0;

using PlayerClock = std::chrono::steady_clock;

// The recording's clock runs at the speed while the player plays and stands while it is paused.
// Each message is due when the clock reaches its time: the wait before it is the recorded
// silence from the clock's reading (from the message before, or from where a pause, a seek or a
// change of speed left the clock) divided by the speed, never earlier. A silence longer than
// the longest gap is cut to it, a wait longer than the longest wait too, and a clock set back in
// the recording counts as no silence. The schedule runs from each message's due time, not from
// when the caller got round to sending it, so that a late caller catches up and the spacing
// holds; a pause, a seek or a new speed starts it afresh from the moment they come, so that
// nothing is sent in a burst for the time they took.
class Player {
  public:
    // Speeds out of range throw BadValue.
    Player(Tape& tape, const PlayerOptions& options, PlayerClock::time_point now);

    // When the next message is due; nullopt while paused or at the end.
    std::optional<PlayerClock::time_point> Due() const;
    // The next message when it is due by now, moving on past it; nullptr otherwise.
    const Message* Take(PlayerClock::time_point now);
    // While paused, the next message at once (the clock stands at its time); nullptr while
    // playing or at the end.
    const Message* Step(PlayerClock::time_point now);

    void Pause(PlayerClock::time_point now);
    void Resume(PlayerClock::time_point now);
    void Toggle(PlayerClock::time_point now);
    // To the first message at or after the point (LocalMs); before the first message, to the
    // first; past the last, to the last. The clock then reads the point; paused stays paused.
    void SeekTo(int64_t nPoint, PlayerClock::time_point now);
    // The same from the clock's reading now, nMs later (earlier when negative).
    void SeekBy(int64_t nMs, PlayerClock::time_point now);
    // 0 or more, finite; BadValue otherwise.
    void SetSpeed(double dSpeed, PlayerClock::time_point now);
    // Double and halve, between kSlowestStep and kFastestStep; a speed of 0 stays.
    void Faster(PlayerClock::time_point now);
    void Slower(PlayerClock::time_point now);

    PlayerState State(PlayerClock::time_point now) const;
    // Past the last message, without a loop (or with nothing to play).
    bool Ended() const { return m_nPlace >= m_tape.Size(); }

  private:
    // The clock's reading now: between its last reading and the next message's time, as far
    // as the wait before it has gone.
    int64_t ClockAt(PlayerClock::time_point now) const;
    // Starts the wait before the next message at `from`, measured from the clock's reading.
    void StartWait(PlayerClock::time_point from);
    // The message at the current place, then on past it (round to the first with a loop).
    const Message* Hand();
    // The first place whose message is at or after the point: m_vecUpTo is the latest time up
    // to each place, which never goes back, so that a clock set back in the recording still
    // finds one.
    size_t PlaceOf(int64_t nPoint) const;

    Tape& m_tape;
    PlayerOptions m_options;
    std::vector<int64_t> m_vecUpTo;
    bool m_bPaused;
    size_t m_nPlace = 0;
    int64_t m_nPlayed = 0;
    // The wait before the next message: from m_waitFrom, when the clock read m_nClockAt, for
    // m_wait (the recorded silence m_nSilenceMs, cut and divided by the speed).
    int64_t m_nClockAt = 0;
    PlayerClock::time_point m_waitFrom;
    PlayerClock::duration m_wait{};
    int64_t m_nSilenceMs = 0;
};

}  // namespace drtool
