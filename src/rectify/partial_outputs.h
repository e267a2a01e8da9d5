// The registry of the output writes in progress and of the hidden files they
// could not remove: shared by the writers, the program's thread that prints
// the reports, and the handler of a terminating signal, through lock-free
// slots only. A slot changes hands between a writer (or the printing thread)
// and a handler by compare-exchange, so a slot that a handler is cleaning is
// never filled again, and every hidden file a run leaves is named on
// standard error exactly once: by the report printed in frame order, or by
// the handler when the signal came first.
#pragma once

#include <cstdint>
#include <string>

#include "rectify/signal_safe_text.h"

// Most writes that can be in progress at once, together with the hidden
// files whose report is not printed yet; writeImageFile fails with a report
// when more are attempted.
constexpr int kMaxConcurrentWrites = 256;

// Claims a free slot for one write into folder (a descriptor, neither owned
// nor closed) whose reports name the hidden file as folderText followed by
// its name. Returns the slot's number, or -1 when every slot is taken.
// Throws std::bad_alloc when folderText cannot be kept; the slot is free again.
// Writes the slot registry.
int claimPartialSlot(int folder, const std::string& folderText);

// Creates the hidden file of slot (claimed by this thread) exclusively in its
// folder under a fresh name, which is written into name, with the
// permissions 0666 less the umask; an entry already at a name (another run's
// file, a planted link) is passed over for the next one. Returns the open
// descriptor, or -1 with errno set: EINTR once removePartialOutputs has begun
// (nothing is created then). Reads and writes the slot registry.
int createPartialFile(int slot, PartialName& name);

// Ends the writer's hold on slot: its file was renamed or removed, or never
// made. A slot that a signal handler has taken stays the handler's. Writes
// the slot registry.
void releasePartialSlot(int slot);

// slot's file could not be removed: the slot stays registered as a file left
// on disk until printLeftPartialLine prints the line naming it. False when a
// signal handler took the slot first; it names the file itself then. Writes
// the slot registry.
bool keepLeftPartial(int slot);

// The value of slot's current hidden name (".ostrimel-%016llx" of it), which
// with the slot's number tells its file apart from any later one. Reads the
// slot registry.
uint64_t partialNameValue(int slot);

// Prints text, the line naming the file left in slot under nameValue, to
// standard error and frees the slot. Prints nothing when the slot no longer
// holds that file: its line was printed already (the same messages printed
// twice), or a signal handler took the slot and names the file itself. The
// terminating signals are held off on this thread meanwhile, so the line and
// the slot's release cannot be parted. Reads and writes the slot registry.
void printLeftPartialLine(int slot, uint64_t nameValue, const std::string& text);

// For a writer that cannot build its report for want of memory: writes the
// line naming slot's file, which could not be removed for error (in
// strerror's words, as the writer's own report gives them), to standard
// error at once (standard output flushed first) and frees the slot; nothing
// when a signal handler took the slot first, which names it then. Allocates
// nothing. Reads and writes the slot registry.
void reportLeftPartialNow(int slot, int error);

// Deletes the hidden files of the writes in progress and of the files that
// failed writes left, and names on standard error, one line each in the
// writer's form, every one it cannot delete (the reason in strerror's words
// for the usual errors, "error N" otherwise), then makes every later write
// fail before it creates a file. Async-signal-safe: for a handler of a
// terminating signal, which then ends the process; handlers running at once
// on several threads share the slots out, each slot cleaned by one, and each
// waits for the others' slots. A write that another thread is just creating,
// or a line the program's thread is just printing, is waited for briefly (at
// most 100 ms in all) so that its file is caught too and named once; a write
// that the calling thread itself was creating when the signal came is never
// waited for. Writes the slot registry.
void removePartialOutputs();

// For tests: the hidden names are made from source's values instead of random
// ones (".ostrimel-%016llx" of each value), so that a test can plant an entry
// at the very name a write will try. Null restores the random names.
void setPartialNameSource(uint64_t (*source)());
