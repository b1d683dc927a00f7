/* The demo workload: a program that hangs the way real programs do.
 *
 *   orvane_demo_workload [--idle N] [--spin N] [--seconds S] [--stdin]
 *
 * The main thread waits for a lock (demo_wait_for_results) that a worker
 * thread holds while it computes in a busy loop (demo_crunch_numbers); N idle
 * threads (default 2) sleep on a condition variable (demo_idle_until_work).
 * --spin N adds N threads that each count in a tight loop
 * (demo_spin_counter): their counts measure how much an observer slows the
 * program down. Prints "ready" once every thread runs, then runs until
 * SIGTERM/SIGINT, S seconds (default: unlimited) or, with --stdin, the end
 * of standard input,
 * and at exit prints "spins PER-SECOND" for the spinning threads. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_resultsLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t g_idleLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_idleWork = PTHREAD_COND_INITIALIZER;
static atomic_int g_running = 0;
static atomic_int g_stop = 0;
static atomic_int g_lockHeld = 0;
static atomic_uint_fast64_t g_spins = 0;
static volatile uint64_t g_checksum;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

__attribute__((noinline)) static uint64_t demo_mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 29;
    return x;
}

/* Busy: a lot of arithmetic while holding the results lock. */
__attribute__((noinline)) void demo_crunch_numbers(void) {
    uint64_t sum = 0;
    while (!atomic_load_explicit(&g_stop, memory_order_relaxed)) {
        for (int i = 0; i < 100000; ++i) sum += demo_mix(sum + (uint64_t)i);
        g_checksum = sum;
    }
}

__attribute__((noinline)) void* demo_worker_main(void* arg) {
    (void)arg;
    pthread_mutex_lock(&g_resultsLock);
    atomic_store(&g_lockHeld, 1);
    atomic_fetch_add(&g_running, 1);
    demo_crunch_numbers();
    pthread_mutex_unlock(&g_resultsLock);
    return NULL;
}

__attribute__((noinline)) void demo_idle_until_work(void) {
    pthread_mutex_lock(&g_idleLock);
    while (!atomic_load(&g_stop)) pthread_cond_wait(&g_idleWork, &g_idleLock);
    pthread_mutex_unlock(&g_idleLock);
}

__attribute__((noinline)) void* demo_idle_main(void* arg) {
    (void)arg;
    atomic_fetch_add(&g_running, 1);
    demo_idle_until_work();
    return NULL;
}

__attribute__((noinline)) void demo_spin_counter(void) {
    uint64_t local = 0;
    while (!atomic_load_explicit(&g_stop, memory_order_relaxed)) {
        ++local;
        if ((local & 0xFFFF) == 0) atomic_fetch_add_explicit(&g_spins, 0x10000, memory_order_relaxed);
    }
}

__attribute__((noinline)) void* demo_spin_main(void* arg) {
    (void)arg;
    atomic_fetch_add(&g_running, 1);
    demo_spin_counter();
    return NULL;
}

/* The hang: the main thread needs the results the worker is still holding. */
__attribute__((noinline)) void demo_wait_for_results(void) {
    pthread_mutex_lock(&g_resultsLock);
    pthread_mutex_unlock(&g_resultsLock);
}

/* Watches for the end: standard input closing, a signal, or the time limit. */
static void* demo_watch_main(void* arg) {
    double seconds = *(double*)arg;
    double end = now() + seconds;
    for (;;) {
        if (seconds > 0 && now() >= end) break;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
        if (atomic_load(&g_stop)) break;
    }
    atomic_store(&g_stop, 1);
    return NULL;
}

static void* demo_stdin_main(void* arg) {
    (void)arg;
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {}
    atomic_store(&g_stop, 1);
    return NULL;
}

static void onSignal(int sig) {
    (void)sig;
    atomic_store(&g_stop, 1);
}

static long argValue(const char* text, long max) {
    char* end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > max) {
        fprintf(stderr, "orvane_demo_workload: bad number: %s\n", text);
        exit(2);
    }
    return v;
}

int main(int argc, char** argv) {
    long idle = 2, spin = 0;
    double seconds = 0;
    int watchStdin = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--idle") && i + 1 < argc) idle = argValue(argv[++i], 256);
        else if (!strcmp(argv[i], "--spin") && i + 1 < argc) spin = argValue(argv[++i], 256);
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = (double)argValue(argv[++i], 86400);
        else if (!strcmp(argv[i], "--stdin")) watchStdin = 1;
        else {
            fprintf(stderr, "usage: orvane_demo_workload [--idle N] [--spin N] [--seconds S] [--stdin]\n");
            return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    pthread_t worker, watch, input;
    pthread_t* others = calloc((size_t)(idle + spin) + 1, sizeof(pthread_t));
    if (!others) return 1;
    pthread_create(&worker, NULL, demo_worker_main, NULL);
    for (long i = 0; i < idle; ++i) pthread_create(&others[i], NULL, demo_idle_main, NULL);
    for (long i = 0; i < spin; ++i) pthread_create(&others[idle + i], NULL, demo_spin_main, NULL);
    while (atomic_load(&g_running) < 1 + idle + spin) {
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    pthread_create(&watch, NULL, demo_watch_main, &seconds);
    if (watchStdin) {
        pthread_create(&input, NULL, demo_stdin_main, NULL);
        pthread_detach(input);
    }
    const double start = now();
    uint64_t spinsAtStart = atomic_load(&g_spins);
    printf("ready\n");
    fflush(stdout);

    demo_wait_for_results();

    const double elapsed = now() - start;
    pthread_join(watch, NULL);
    pthread_mutex_lock(&g_idleLock);
    pthread_cond_broadcast(&g_idleWork);
    pthread_mutex_unlock(&g_idleLock);
    pthread_join(worker, NULL);
    for (long i = 0; i < idle + spin; ++i) pthread_join(others[i], NULL);
    free(others);
    if (spin > 0) printf("spins %.0f\n", (double)(atomic_load(&g_spins) - spinsAtStart) / (elapsed > 0 ? elapsed : 1));
    fflush(stdout);
    return 0;
}
