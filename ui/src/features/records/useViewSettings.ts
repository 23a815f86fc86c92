// The list's settings as this view shows them: the stored ones with the view's unsaved changes on top,
// and the sort, which applies at once, is mirrored to local storage and is saved after a pause.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { sortModeOf, SortTable } from "./sorting";
import type { SortMode } from "../../state/settingsNormalizer";
import type { AppSettings } from "./recordTypes";
import type { RecordsViewProps } from "./viewTypes";

const SortSaveDelayMs = 300;
const GridSaveDelayMs = 220;
export const SortFieldStorageKey = "movuna.completedSortField.v1";
export const SortDescendingStorageKey = "movuna.completedSortDescending.v1";

// The patch chain's outcome as a promise that rejects with the failure.
async function savePatch(props: RecordsViewProps, patch: Record<string, unknown>): Promise<void> {
  const outcome = await props.patchSettings(patch);
  if (outcome && outcome.ok === false) throw outcome.error ?? "设置保存失败";
}

export function usePendingSettings(props: RecordsViewProps) {
  const { showStatus } = props;
  const [pendingSettings, setPendingSettings] = useState<Record<string, unknown>>({});
  const storedSettings = props.settings as AppSettings;
  const settings: AppSettings = useMemo(() => ({ ...storedSettings, ...pendingSettings }), [storedSettings, pendingSettings]);
  const patchNow = useCallback(
    (patch: Record<string, unknown>) => {
      setPendingSettings((pending) => ({ ...pending, ...patch }));
      savePatch(props, patch)
        .catch((error: unknown) => showStatus(String(error)))
        .finally(() =>
          setPendingSettings((pending) => {
            const next = { ...pending };
            for (const key of Object.keys(patch)) if (next[key] === patch[key]) delete next[key];
            return next;
          }),
        );
    },
    [props, showStatus],
  );
  const gridTimer = useRef<ReturnType<typeof setTimeout>>();
  const gridPatch = useRef<Record<string, unknown>>({});
  const patchLater = useCallback(
    (patch: Record<string, unknown>) => {
      setPendingSettings((pending) => ({ ...pending, ...patch }));
      gridPatch.current = { ...gridPatch.current, ...patch };
      clearTimeout(gridTimer.current);
      gridTimer.current = setTimeout(() => {
        const toSave = gridPatch.current;
        gridPatch.current = {};
        patchNow(toSave);
      }, GridSaveDelayMs);
    },
    [patchNow],
  );
  return { settings, patchNow, patchLater };
}

export function useSortSetting(props: RecordsViewProps, storage: Storage | undefined) {
  const { showStatus } = props;
  const storedSettings = props.settings as AppSettings;
  const [sortMode, setSortMode] = useState<SortMode>(() => sortModeOf(storedSettings.completedSortMode));
  const sortTimer = useRef<ReturnType<typeof setTimeout>>();
  const sortPending = useRef(false);
  const sortSave = useRef<(() => Promise<void>) | null>(null);
  useEffect(() => {
    if (!sortPending.current) setSortMode(sortModeOf(storedSettings.completedSortMode));
  }, [storedSettings.completedSortMode]);
  const changeSort = useCallback(
    (mode: SortMode) => {
      setSortMode(mode);
      const entry = SortTable[mode];
      try {
        storage?.setItem(SortFieldStorageKey, entry.field);
        storage?.setItem(SortDescendingStorageKey, String(entry.descending));
      } catch {
        // a full or refused storage only loses the mirror
      }
      sortPending.current = true;
      clearTimeout(sortTimer.current);
      const save = () => {
        sortTimer.current = undefined;
        sortSave.current = null;
        return savePatch(props, { completedSortMode: mode })
          .catch(() => showStatus("排序设置保存失败，已回读磁盘状态"))
          .finally(() => {
            sortPending.current = false;
          });
      };
      sortSave.current = save;
      sortTimer.current = setTimeout(save, SortSaveDelayMs);
    },
    [props, showStatus, storage],
  );
  // A sort chosen in the last 300 ms is saved at once when the window needs it saved (before another
  // library opens, before the window closes or reloads) and when the list goes away.
  const flushSort = useCallback(async () => {
    const save = sortSave.current;
    if (!save) return;
    clearTimeout(sortTimer.current);
    await save();
  }, []);
  const { registerPendingSave } = props;
  useEffect(() => registerPendingSave?.(flushSort), [registerPendingSave, flushSort]);
  useEffect(() => () => void flushSort(), [flushSort]);
  return { sortMode, changeSort };
}
