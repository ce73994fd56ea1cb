// "test_run_thread": when started, parameter change handlers run on its loop
// instead of on the changing thread. Nothing in the client starts it.
#ifndef ENGINE_TEST_RUN_THREAD_H_
#define ENGINE_TEST_RUN_THREAD_H_

// Starts the thread once; a second call does nothing.
void StartTestRunThread();

#endif  // ENGINE_TEST_RUN_THREAD_H_
