// Symbolising traces without holding the thread that serves: a helper process
// (this same program, started on the first request, ending after a minute
// without one) reads the debug information and answers over a socket; the
// caller's task waits for it while the event loop serves everybody else.
// Frames are cached by address. When the helper cannot answer in time, or
// ends, the trace makes do with the exported symbols found in memory, which
// are not cached.
//
//   tracer::Trace trace = tracer::trace_of(e);  // at once: the ring moves on
//   tracer::SymbolisedTrace frames = co_await tracer::symbolise(std::move(trace));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "tracer/capture.hpp"
#include "tracer/symbolised.hpp"

namespace tracer {

#if defined(__SANITIZE_ADDRESS__)
#define TRACER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRACER_SANITIZED 1
#endif
#endif

// How long symbolise waits for the helper, by default. A sanitizer build's
// helper reads its (unoptimised, larger) debug information several times
// slower: it gets longer, so that its traces show sources too.
#ifdef TRACER_SANITIZED
inline constexpr std::chrono::milliseconds kSymboliseTimeout{10000};
#else
inline constexpr std::chrono::milliseconds kSymboliseTimeout{1000};
#endif
// The frames of `trace`, from the helper of the awaiting task's io_context
// (one per context, ended with it), with the configuration's context_lines of
// source around each frame. symbolise_now (tracer/symbolised.hpp) is its
// blocking form.
boost::asio::awaitable<SymbolisedTrace> symbolise(Trace trace);

// How long symbolise waits for the helper before it makes do with symbols.
std::chrono::milliseconds symbolise_timeout();
void set_symbolise_timeout(std::chrono::milliseconds timeout);

}  // namespace tracer
