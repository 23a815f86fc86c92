// The few controls every section is built from. Each writes one key through the section's `update`.

import { useId, useState, type ReactNode } from "react";
import { clampTyped } from "./workingCopy";

export function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="prefs-group" aria-label={title}>
      <h3 className="prefs-group__title">{title}</h3>
      <div className="prefs-group__body">{children}</div>
    </section>
  );
}

export function Note({ children }: { children: ReactNode }) {
  return <p className="prefs-note">{children}</p>;
}

export function Row({ label, children, detail }: { label: string; children: ReactNode; detail?: string }) {
  return (
    <div className="prefs-row">
      <div className="prefs-row__label">
        <span>{label}</span>
        {detail ? <small>{detail}</small> : null}
      </div>
      <div className="prefs-row__control">{children}</div>
    </div>
  );
}

export function Toggle({
  label,
  checked,
  onChange,
  detail,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange(next: boolean): void;
  detail?: string;
  disabled?: boolean;
}) {
  return (
    <Row label={label} detail={detail}>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        className={checked ? "prefs-switch prefs-switch--on" : "prefs-switch"}
        onClick={() => onChange(!checked)}
      >
        <span className="prefs-switch__knob" />
      </button>
    </Row>
  );
}

// Clamped as typed: every keystroke stores the clamped whole number. The field keeps the typed text
// while it has focus (so a cleared field can be typed into) and shows the stored number after.
export function NumberField({
  label,
  value,
  min,
  max,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange(next: number): void;
}) {
  const id = useId();
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <Row label={label}>
      <input
        id={id}
        className="prefs-input prefs-input--number"
        type="text"
        inputMode="numeric"
        aria-label={label}
        value={draft ?? String(value)}
        onChange={(event) => {
          setDraft(event.target.value);
          onChange(clampTyped(event.target.value, min, max));
        }}
        onBlur={() => setDraft(null)}
      />
    </Row>
  );
}

export function TextField({
  label,
  value,
  onChange,
  disabled,
  placeholder,
}: {
  label: string;
  value: string;
  onChange(next: string): void;
  disabled?: boolean;
  placeholder?: string;
}) {
  return (
    <Row label={label}>
      <input
        className="prefs-input"
        type="text"
        aria-label={label}
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        onChange={(event) => onChange(event.target.value)}
      />
    </Row>
  );
}

export function Select<T extends string | number>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange(next: T): void;
}) {
  return (
    <Row label={label}>
      <select
        className="prefs-input"
        aria-label={label}
        value={String(value)}
        onChange={(event) => {
          const found = options.find(([option]) => String(option) === event.target.value);
          if (found) onChange(found[0]);
        }}
      >
        {options.map(([option, text]) => (
          <option key={String(option)} value={String(option)}>
            {text}
          </option>
        ))}
      </select>
    </Row>
  );
}
