// For tests that check what the page lets go: a full collection in the test runner (Node), and a
// weak hold on an object that does not keep it alive.

interface WeakHold<T> {
  deref(): T | undefined;
}

// The runner's modules, named at run time: the page's type set has no Node types.
const nodeModule = (name: string): Promise<unknown> => import(/* @vite-ignore */ `node:${name}`);

export async function collectGarbage(): Promise<void> {
  const v8 = (await nodeModule("v8")) as { setFlagsFromString(flags: string): void };
  const vm = (await nodeModule("vm")) as { runInNewContext(code: string): unknown };
  v8.setFlagsFromString("--expose-gc");
  const gc = vm.runInNewContext("gc") as () => void;
  // A weak hold read in this task keeps its object until the task ends: collect after it.
  await new Promise((resolve) => setTimeout(resolve, 0));
  gc();
  await new Promise((resolve) => setTimeout(resolve, 0));
  gc();
}

export function holdWeakly<T extends object>(value: T): WeakHold<T> {
  const WeakRefClass = (globalThis as unknown as { WeakRef: new (target: T) => WeakHold<T> }).WeakRef;
  return new WeakRefClass(value);
}
