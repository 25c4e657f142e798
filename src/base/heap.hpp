// Giving the heap's free pages back to the system. After a burst (runs
// piling up behind a stalled log reader, a wave of connections) the memory
// freed stays resident in the gaps of the heap, where the C library keeps it;
// a trim hands every free page back, so resident memory follows what is in
// use instead of the highest it has been.
//
//   base::trim_heap_every(io.get_executor(), std::chrono::seconds(10));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace base {

// Trims the heap every `period`, on a thread of its own, for as long as
// `executor`'s io_context runs. A trim walks every free chunk: 0.1-0.4 ms for
// a heap of a few MiB, 3-8 ms for 64 MiB. It holds the heap's lock meanwhile,
// so an allocation of the loop in that moment waits for it; the rest of the
// loop's work does not.
void trim_heap_every(const boost::asio::any_io_executor& executor,
                     std::chrono::steady_clock::duration period);

}  // namespace base
