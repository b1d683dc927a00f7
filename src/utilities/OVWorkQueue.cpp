#include "utilities/OVWorkQueue.h"

#include <algorithm>
#include <thread>

boost::asio::thread_pool& OVDefaultPriorityConcurrentQueue() {
    // Deliberately never destroyed: worker threads may still be running jobs
    // when static destructors run.
    static boost::asio::thread_pool* pool =
        new boost::asio::thread_pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    return *pool;
}
