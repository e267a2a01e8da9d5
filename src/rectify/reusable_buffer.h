// Large image buffers that this subsystem keeps alive from frame to frame.
#pragma once

#include <opencv2/core.hpp>

// Readies store to be an OpenCV output: when another matrix still shares its
// pixels, store lets go of them (that matrix keeps them) so the caller's next
// write makes a fresh buffer; otherwise the buffer stays and an output of the
// same size and type is written into it without new memory. A fresh page costs
// far more here than the pixels written into it, and the batch writes buffers
// of the same size for every frame.
inline cv::Mat& unsharedStore(cv::Mat& store) {
    if (store.u != nullptr && store.u->refcount > 1) store.release();
    return store;
}
