// A toolbar menu: a trigger button and its items, keyboard-driven by Radix.

import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown } from "lucide-react";

export type MenuEntry =
  | { kind: "item"; label: string; onSelect(): void; disabled?: boolean }
  | { kind: "separator" };

export interface MenuProps {
  label: string;
  entries: MenuEntry[];
  disabled?: boolean;
}

export function Menu({ label, entries, disabled }: MenuProps) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger className="menu__trigger" disabled={disabled}>
        {label}
        <ChevronDown size={14} aria-hidden />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu__content" align="start" sideOffset={4}>
          {entries.map((entry, index) =>
            entry.kind === "separator" ? (
              <DropdownMenu.Separator key={`separator-${index}`} className="menu__separator" />
            ) : (
              <DropdownMenu.Item
                key={entry.label}
                className="menu__item"
                disabled={entry.disabled}
                onSelect={() => entry.onSelect()}
              >
                {entry.label}
              </DropdownMenu.Item>
            ),
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
