// Selection of records in the list: single clicks, Shift ranges, Ctrl/Command toggles and the
// multi-select mode they enter.

export interface Selection {
  ids: ReadonlySet<string>;
  // The record the preview pane shows: the last one clicked.
  current: string | null;
  anchor: string | null;
  multi: boolean;
}

export const EmptySelection: Selection = { ids: new Set(), current: null, anchor: null, multi: false };

export interface ClickModifiers {
  shift?: boolean;
  toggle?: boolean;
}

// `order` is the list as shown (sorted, filtered, grouped), used for Shift ranges.
export function clickSelection(selection: Selection, id: string, modifiers: ClickModifiers, order: readonly string[]): Selection {
  if (modifiers.shift) {
    const anchor = selection.anchor ?? selection.current ?? id;
    const from = order.indexOf(anchor);
    const to = order.indexOf(id);
    const range = from === -1 || to === -1 ? [id] : order.slice(Math.min(from, to), Math.max(from, to) + 1);
    const ids = new Set(modifiers.toggle ? selection.ids : []);
    for (const each of range) ids.add(each);
    return { ids, current: id, anchor, multi: true };
  }
  if (modifiers.toggle || selection.multi) {
    const ids = new Set(selection.ids);
    // The click that enters multi-select keeps its record chosen: toggling the one selected record off
    // there would leave an empty selection behind "已选 0 项".
    if (selection.multi && ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, current: id, anchor: id, multi: true };
  }
  return { ids: new Set([id]), current: id, anchor: id, multi: false };
}

// The list's arrow keys: `step` records down (negative: up; ±Infinity: the first or last record) from
// the current one, or from outside the list when there is none. Shift extends the range from the
// anchor as a Shift click does; in multi-select a plain arrow moves only the current record, so the
// chosen set stays as the clicks left it.
export function moveCurrent(selection: Selection, order: readonly string[], step: number, extend: boolean): Selection {
  if (order.length === 0) return selection;
  const at = selection.current === null ? -1 : order.indexOf(selection.current);
  const start = at === -1 ? (step > 0 ? -1 : order.length) : at;
  const target = order[Math.min(order.length - 1, Math.max(0, start + step))];
  if (extend) return clickSelection(selection, target, { shift: true }, order);
  if (selection.multi) return { ...selection, current: target, anchor: target };
  return { ids: new Set([target]), current: target, anchor: target, multi: false };
}

// Records that left the list leave the selection.
export function pruneSelection(selection: Selection, visible: ReadonlySet<string>): Selection {
  let changed = false;
  const ids = new Set<string>();
  for (const id of selection.ids) {
    if (visible.has(id)) ids.add(id);
    else changed = true;
  }
  const current = selection.current !== null && visible.has(selection.current) ? selection.current : null;
  const anchor = selection.anchor !== null && visible.has(selection.anchor) ? selection.anchor : null;
  if (!changed && current === selection.current && anchor === selection.anchor) return selection;
  return { ...selection, ids, current, anchor };
}

export function selectAll(selection: Selection, order: readonly string[]): Selection {
  return { ...selection, ids: new Set(order), multi: true };
}

export function clearSelection(selection: Selection): Selection {
  return { ...selection, ids: new Set() };
}

export function exitMulti(selection: Selection): Selection {
  const current = selection.current;
  return { ids: new Set(current ? [current] : []), current, anchor: current, multi: false };
}

// The ids a menu or action works on, in list order: the selection when the record is part of it,
// else the record alone.
export function targetIds(selection: Selection, id: string, order: readonly string[]): string[] {
  if (selection.ids.has(id) && selection.ids.size > 1) return order.filter((each) => selection.ids.has(each));
  return [id];
}
