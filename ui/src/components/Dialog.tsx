// A modal dialog with a title, an optional subtitle and a row of buttons. Radix keeps focus inside it,
// closes it on Escape and gives it its accessible name.

import * as RadixDialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

// One button of a dialog's footer. The footer lists them left to right; the primary one goes last.
export interface DialogButton {
  label: string;
  onClick(): void;
  kind?: "primary" | "danger";
  disabled?: boolean;
  testId?: string;
}

// A button that shows only in some phases is written `condition && {...}`.
export type DialogButtons = ReadonlyArray<DialogButton | false | null | undefined>;

// The footer row every dialog shares, also for dialogs that lay out their own Radix content.
export function DialogFooter({ buttons }: { buttons: DialogButtons }) {
  return (
    <div className="dialog__footer">
      {/* By slot, so a button whose label changes (暂停/继续) keeps its focus. */}
      {buttons.map((button, index) =>
        button ? (
          <button
            key={index}
            type="button"
            className={button.kind ? `button button--${button.kind}` : "button"}
            disabled={button.disabled}
            data-testid={button.testId}
            onClick={() => button.onClick()}
          >
            {button.label}
          </button>
        ) : null,
      )}
    </div>
  );
}

export interface DialogProps {
  title: string;
  subtitle?: string;
  onClose(): void;
  children?: ReactNode;
  buttons: DialogButtons;
  wide?: boolean;
  className?: string; // replaces the width class
}

export function Dialog({ title, subtitle, onClose, children, buttons, wide, className }: DialogProps) {
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog__overlay" />
        <RadixDialog.Content className={className ? `dialog ${className}` : wide ? "dialog dialog--wide" : "dialog"} aria-describedby={undefined}>
          <RadixDialog.Title className="dialog__title">{title}</RadixDialog.Title>
          {subtitle ? <RadixDialog.Description className="dialog__subtitle">{subtitle}</RadixDialog.Description> : null}
          <div className="dialog__body">{children}</div>
          <DialogFooter buttons={buttons} />
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
