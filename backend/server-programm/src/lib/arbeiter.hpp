#pragma once
// The worker pool for handlers and jobs that may wait. It grows on demand up to a limit and
// idle threads end after a while, so a quiet server keeps few threads.
#include <functional>

namespace lib {

// Runs the job on a worker thread of the process-wide pool.
void im_hintergrund(std::function<void()> job);

} // namespace lib
