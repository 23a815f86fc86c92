// The advanced filter ("高级筛选条件") and the ordinary filter of one column ("普通筛选").

import * as Popover from "@radix-ui/react-popover";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef, useState } from "react";
import {
  availableValues,
  changeCondition,
  filterField,
  FilterFields,
  joinValues,
  newCondition,
  OperatorLabels,
  operatorsFor,
  splitValues,
  type FilterCondition,
  type FilterOperator,
  type ValueCount,
} from "./filters";
import type { VideoItem } from "./recordTypes";
import { collator } from "./sorting";

const MaxChoiceValues = 120;

function ValueChoice({
  condition,
  values,
  onChange,
}: {
  condition: FilterCondition;
  values: ValueCount[];
  onChange: (value: string) => void;
}) {
  const chosen = splitValues(condition.value);
  const toggle = (value: string) => {
    if (condition.operator === "equals") onChange(value);
    else onChange(joinValues(chosen.includes(value) ? chosen.filter((v) => v !== value) : [...chosen, value]));
  };
  return (
    <details className="records-choice">
      <summary>{chosen.length > 0 ? `已选 ${chosen.length} 项` : "下拉选择值"}</summary>
      <div className="records-choice__list">
        {values.slice(0, MaxChoiceValues).map((entry) => (
          <label key={entry.value} className="records-choice__item">
            <input
              type={condition.operator === "equals" ? "radio" : "checkbox"}
              checked={chosen.includes(entry.value)}
              onChange={() => toggle(entry.value)}
            />
            <span className="records-choice__value">{entry.value}</span>
            <span className="records-choice__count">{entry.count}</span>
          </label>
        ))}
      </div>
    </details>
  );
}

export function AdvancedFilter({
  conditions,
  records,
  onChange,
  newId,
}: {
  conditions: FilterCondition[];
  records: readonly VideoItem[];
  onChange: (next: FilterCondition[]) => void;
  newId: () => string;
}) {
  const update = (index: number, next: FilterCondition) => onChange(conditions.map((c, i) => (i === index ? next : c)));
  const [open, setOpen] = useState(false);
  // A field's values are collected and collated once per list, not on every keystroke in the panel.
  const valueCache = useMemo(() => new Map<string, ValueCount[]>(), [records]);
  const valuesOf = (field: string) => {
    let values = valueCache.get(field);
    if (!values) {
      values = availableValues(records, field);
      valueCache.set(field, values);
    }
    return values;
  };
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button type="button" className="records-button">
          高级筛选{conditions.length > 0 ? `（${conditions.length}）` : ""}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="records-popover records-advanced" align="start" sideOffset={4}>
          <div className="records-popover__title">高级筛选条件</div>
          {conditions.length === 0 && <div className="records-muted">当前没有筛选条件。</div>}
          {open &&
            conditions.map((condition, index) => {
              const empties = condition.operator === "isEmpty" || condition.operator === "isNotEmpty";
              const choice = condition.operator === "equals" || condition.operator === "inSet";
              return (
                <div key={condition.id} className="records-condition" data-testid="filter-condition">
                  <select
                    aria-label="筛选字段"
                    value={condition.field}
                    onChange={(e) => update(index, changeCondition(condition, { field: e.target.value }, records))}
                  >
                    {FilterFields.map((field) => (
                      <option key={field.key} value={field.key}>
                        {field.title}
                      </option>
                    ))}
                  </select>
                  <select
                    aria-label="筛选方式"
                    value={condition.operator}
                    onChange={(e) => update(index, changeCondition(condition, { operator: e.target.value as FilterOperator }, records))}
                  >
                    {operatorsFor(condition.field).map((operator) => (
                      <option key={operator} value={operator}>
                        {OperatorLabels[operator]}
                      </option>
                    ))}
                  </select>
                  {empties ? (
                    <span className="records-muted">无需填写值</span>
                  ) : choice ? (
                    <ValueChoice
                      condition={condition}
                      values={valuesOf(condition.field)}
                      onChange={(value) => update(index, { ...condition, value })}
                    />
                  ) : (
                    <input
                      aria-label="筛选值"
                      value={condition.value}
                      onChange={(e) => update(index, { ...condition, value: e.target.value })}
                    />
                  )}
                  <button type="button" className="records-link" onClick={() => onChange(conditions.filter((_, i) => i !== index))}>
                    删除
                  </button>
                </div>
              );
            })}
          <div className="records-popover__actions">
            <button
              type="button"
              className="records-button"
              onClick={() => onChange([...conditions, newCondition(newId(), records)])}
            >
              添加条件
            </button>
            <button type="button" className="records-button" onClick={() => onChange([])}>
              清除条件
            </button>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

// The values a column's existing condition lets through, or all of them without a condition.
function initialChoice(values: ValueCount[], condition: FilterCondition | undefined): Set<string> {
  if (!condition || (condition.operator !== "equals" && condition.operator !== "inSet")) return new Set(values.map((v) => v.value));
  return new Set(splitValues(condition.value).map((v) => v.trim()));
}

export function OrdinaryFilter({
  fieldKey,
  records,
  conditions,
  onApply,
  onClear,
  onClose,
}: {
  fieldKey: string;
  records: readonly VideoItem[];
  conditions: FilterCondition[];
  onApply: (chosen: string[], all: string[]) => void;
  onClear: () => void;
  onClose: () => void;
}) {
  const values = useMemo(() => availableValues(records, fieldKey), [records, fieldKey]);
  const [chosen, setChosen] = useState(() => initialChoice(values, conditions.find((c) => c.field === fieldKey)));
  const [search, setSearch] = useState("");
  const [byCount, setByCount] = useState(false);
  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    const list = q === "" ? [...values] : values.filter((v) => v.value.toLowerCase().includes(q));
    if (byCount) list.sort((a, b) => b.count - a.count || collator.compare(a.value, b.value));
    return list;
  }, [values, search, byCount]);
  const listRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: shown.length, getScrollElement: () => listRef.current, estimateSize: () => 26, overscan: 14 });
  const pick = (predicate: (entry: ValueCount) => boolean) => setChosen(new Set(shown.filter(predicate).map((v) => v.value)));

  return (
    <div className="records-popover records-ordinary" data-testid="ordinary-filter">
      <div className="records-popover__title">普通筛选 · {filterField(fieldKey)?.title ?? fieldKey}</div>
      <input className="records-input" placeholder="搜索内容" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="records-popover__actions">
        <button type="button" className="records-link" onClick={() => pick(() => true)}>
          全选
        </button>
        <button type="button" className="records-link" onClick={() => pick((v) => !chosen.has(v.value))}>
          反选
        </button>
        <button type="button" className="records-link" onClick={() => pick((v) => v.count > 1)}>
          重复项
        </button>
        <button type="button" className="records-link" onClick={() => pick((v) => v.count === 1)}>
          唯一项
        </button>
        <button type="button" className="records-link" onClick={() => setByCount(!byCount)}>
          {byCount ? "计数↓" : "名称↑"}
        </button>
      </div>
      <div className="records-ordinary__list" ref={listRef}>
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((item) => {
            const entry = shown[item.index];
            return (
              <label key={entry.value} className="records-choice__item" style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}>
                <input
                  type="checkbox"
                  checked={chosen.has(entry.value)}
                  onChange={() => {
                    const next = new Set(chosen);
                    if (next.has(entry.value)) next.delete(entry.value);
                    else next.add(entry.value);
                    setChosen(next);
                  }}
                />
                <span className="records-choice__value">{entry.value}</span>
                <span className="records-choice__count">{entry.count}</span>
              </label>
            );
          })}
        </div>
      </div>
      <div className="records-popover__actions">
        <button
          type="button"
          className="records-button records-button--primary"
          onClick={() => onApply(values.map((v) => v.value).filter((v) => chosen.has(v)), values.map((v) => v.value))}
        >
          确定
        </button>
        <button type="button" className="records-button" onClick={onClear}>
          清除此列
        </button>
        <button type="button" className="records-button" onClick={onClose}>
          退出筛选
        </button>
      </div>
    </div>
  );
}
