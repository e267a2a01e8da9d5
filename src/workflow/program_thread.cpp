/*
 * Starts threads with a fixed stack size. startProgramThread moves the body into a heap-held
 * std::function and hands its pointer to the new thread, where runBody runs it and deletes it once
 * the body returns. If the thread cannot be started, the caller's unique_ptr still owns the body
 * and frees it during the throw. The caller then joins or detaches the returned id.
 */
#include "workflow/program_thread.h"

#include <unistd.h>

#include <memory>
#include <system_error>

namespace {

void* runBody(void* argument) noexcept {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

size_t programThreadReservation() {
    const long page = sysconf(_SC_PAGESIZE);
    // A failed sysconf (-1) falls back to a 4096-byte guard page.
    return kProgramThreadStackBytes + static_cast<size_t>(page > 0 ? page : 4096);
}

pthread_t startProgramThread(std::function<void()> body) {
    std::unique_ptr<std::function<void()>> owned(new std::function<void()>(std::move(body)));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    error = pthread_attr_setstacksize(&attributes, kProgramThreadStackBytes);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, runBody, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    // Ownership is released only after pthread_create succeeded; runBody deletes the body from
    // here on.
    owned.release();  // the thread's now
    return thread;
}

void joinProgramThread(pthread_t thread) { pthread_join(thread, nullptr); }

void detachProgramThread(pthread_t thread) { pthread_detach(thread); }
