// What a run leaves behind when it is told to stop. On SIGTERM, SIGINT or
// SIGHUP the handler stops the process's other threads (so none creates a
// file or a child meanwhile), kills (SIGKILL) every child that the process
// runner has running and waits until each is dead, removes every registered
// temporary file and folder, and exits with status 128 + the signal number.
//
// The handler itself does the work, so it sticks to async-signal-safe
// calls: registrations live in fixed slots of atomics, never behind a lock.
//
// A step that must tidy up outside the process (a remote object to delete)
// opens a StopSection: a stop signal then only records itself and arms a
// hard deadline, the section's thread sees its transfers and waits cut
// short, tidies up and completes the stop the same way. A second stop
// signal, or the deadline, ends the process at once as outside a section.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qvn::fatal {

// Installs the handler; a signal that was ignored when the process started
// (nohup, a background job) stays ignored. A real-time signal (SIGRTMIN + 4)
// is taken for stopping the other threads. Call once, early in start-up;
// calling again changes nothing. Until it is called the registries below
// still work, they are just never acted on.
void install_handlers();

enum class Kind {
  File,    // unlinked
  Folder,  // removed with everything in it
};

// A registration: while it lives, a fatal signal removes path. Going away
// unregisters and removes nothing: the owner removes its temporary itself.
// The path is made absolute when registered.
class Removal {
 public:
  Removal() = default;
  Removal(const std::filesystem::path& path, Kind kind);
  ~Removal() { release(); }
  Removal(Removal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  Removal& operator=(Removal&& other) noexcept;
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;

  // Unregisters now (after a rename took the file away, for instance).
  void release() noexcept;
  bool active() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// For the process runner. begin_spawn() is called with all signals blocked
// in the calling thread, before the child is created; it never returns
// once the handler has started (the process is about to end). end_spawn()
// follows once the child is registered (or creating it failed).
void begin_spawn();
void end_spawn();
// Returns a slot for forget_child(), or -1 when every slot is taken (the
// child then still dies with the process through its parent-death signal).
int register_child(pid_t pid);
// Call once the child has exited and before it is reaped, so the handler
// never signals a pid that has been reused.
void forget_child(int slot) noexcept;

// How long a recorded stop waits for its section before the process ends
// anyway.
inline constexpr unsigned STOP_DEADLINE_SECONDS = 10;

// What cut-short work raises on a section's thread. Not a std::exception,
// so ordinary handlers let it pass to the section's owner.
struct Interrupted {
  int signal;
};

// While one lives, a stop signal is recorded instead of ending the process
// (deadline_seconds, at least 1, is its hard deadline). Leaving it with a
// stop recorded completes that stop: it never returns then.
class StopSection {
 public:
  explicit StopSection(unsigned deadline_seconds = STOP_DEADLINE_SECONDS);
  ~StopSection();
  StopSection(const StopSection&) = delete;
  StopSection& operator=(const StopSection&) = delete;
};

// Tidying up with a stop recorded: this thread's transfers and waits are
// not cut by the stop, only once seconds have passed. Changes nothing
// while no stop is recorded.
class StopGrace {
 public:
  explicit StopGrace(double seconds);
  ~StopGrace();
  StopGrace(const StopGrace&) = delete;
  StopGrace& operator=(const StopGrace&) = delete;

 private:
  long previous_;
};

enum class Cut {
  None,
  Stop,       // a stop is recorded: end the work with Interrupted
  GraceOver,  // a stop is recorded and the grace has run out: fail the work
};
// Whether blocking work on this thread should end now; None outside a
// section of this thread.
Cut cut_now() noexcept;
// Throws Interrupted when cut_now() is Cut::Stop.
void throw_if_stopping();
// The recorded stop signal, or 0.
int pending_stop() noexcept;
// Completes a recorded stop as the handler does (kills children, removes
// the temporaries, exits with 128 + signal, prints nothing); returns at once
// when none is recorded.
void complete_pending_stop();

}  // namespace qvn::fatal
