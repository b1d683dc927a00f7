// Blocks the asynchronous termination signals on the calling thread for the
// life of the object, so that a SIGINT or SIGTERM to the sampler cannot cut
// short the window in which a target is stopped. Blocked signals stay
// pending and are delivered when the mask is restored, after the targets
// have been resumed.
#pragma once

#include <pthread.h>
#include <signal.h>

class OVLinuxSignalBlocker {
public:
    OVLinuxSignalBlocker() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE,
                        SIGTSTP, SIGTTIN, SIGTTOU})
            sigaddset(&set, sig);
        active_ = pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
    }
    ~OVLinuxSignalBlocker() {
        if (active_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    OVLinuxSignalBlocker(const OVLinuxSignalBlocker&) = delete;
    OVLinuxSignalBlocker& operator=(const OVLinuxSignalBlocker&) = delete;

private:
    sigset_t saved_;
    bool active_ = false;
};
