/* How much vector arithmetic the cores deliver together: each of 1, 2, 4 ...
 * up to every online CPU runs the same loop of independent vector additions
 * (no memory traffic, nothing shared), and the rate of each is printed
 * beside the rate of one alone.  On a machine whose CPUs are each a core of
 * their own, every thread keeps one core's rate; where two CPUs are the two
 * hyperthreads of one core, whether the host's or the guest's, each gets
 * half, which the slowest column shows.  This is what bounds
 * erode_parallel on every core, whose kernel is vector arithmetic.
 *
 *   cc -O2 -pthread bench/vector_units_together.c -o /tmp/vector_units_together
 *   /tmp/vector_units_together */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

typedef double lanes __attribute__((vector_size(16)));

enum { additions = 400000000 };

static pthread_barrier_t start;
static double rate[256];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static void* add(void* argument) {
  const int index = (int)(long)argument;
  lanes a = {0, 0}, b = a, c = a, d = a, e = a, f = a, g = a, h = a;
  const lanes step = {1e-9, 1e-9};
  pthread_barrier_wait(&start);
  const double began = now();
  for (long i = 0; i < additions / 8; ++i) {
    a += step, b += step, c += step, d += step, e += step, f += step, g += step, h += step;
    /* Eight independent chains, kept in registers and never folded away. */
    __asm__ volatile("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d), "+x"(e), "+x"(f), "+x"(g), "+x"(h));
  }
  rate[index] = additions / (now() - began) / 1e9;
  return NULL;
}

int main(void) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 256) cpus = 256;
  double alone = 0;
  for (long threads = 1;; threads = threads * 2 < cpus ? threads * 2 : cpus) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      pthread_t members[256];
      pthread_barrier_init(&start, NULL, (unsigned)threads);
      for (long i = 0; i < threads; ++i) pthread_create(&members[i], NULL, add, (void*)i);
      for (long i = 0; i < threads; ++i) pthread_join(members[i], NULL);
      pthread_barrier_destroy(&start);
      double sum = 0, slowest = rate[0];
      for (long i = 0; i < threads; ++i) {
        sum += rate[i];
        if (rate[i] < slowest) slowest = rate[i];
      }
      if (threads == 1 && (repeat == 0 || sum > alone)) alone = sum;
      printf("%3ld threads: %.2f G vector additions/s each on average (%.2f of one alone), "
             "slowest %.2f (%.2f)\n",
             threads, sum / threads, sum / threads / alone, slowest, slowest / alone);
    }
    if (threads == cpus) break;
  }
  return 0;
}
