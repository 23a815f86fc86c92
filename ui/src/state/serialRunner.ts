// One run at a time, and at most one more after it. A trigger during a run starts nothing alongside
// it but is not dropped either: whatever it announced may have happened after the run took its
// snapshot, so one more run follows when this one ends, however many triggers came meanwhile.
// Used by the state client's delta requests and by the open-target drain.

export function createSerialRunner(task: () => Promise<void>): () => Promise<void> {
  let running = false;
  let triggeredDuringRun = false;
  return async function trigger(): Promise<void> {
    if (running) {
      triggeredDuringRun = true;
      return;
    }
    running = true;
    try {
      do {
        triggeredDuringRun = false;
        await task();
      } while (triggeredDuringRun);
    } finally {
      running = false;
    }
  };
}
