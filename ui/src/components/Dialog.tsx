// A modal dialog with a title, an optional subtitle and a row of buttons. Radix keeps focus inside it,
// closes it on Escape and gives it its accessible name.

import * as RadixDialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

export interface DialogProps {
  title: string;
  subtitle?: string;
  onClose(): void;
  children?: ReactNode;
  footer: ReactNode;
  wide?: boolean;
  className?: string; // replaces the width class
}

export function Dialog({ title, subtitle, onClose, children, footer, wide, className }: DialogProps) {
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog__overlay" />
        <RadixDialog.Content className={className ? `dialog ${className}` : wide ? "dialog dialog--wide" : "dialog"} aria-describedby={undefined}>
          <RadixDialog.Title className="dialog__title">{title}</RadixDialog.Title>
          {subtitle ? <RadixDialog.Description className="dialog__subtitle">{subtitle}</RadixDialog.Description> : null}
          <div className="dialog__body">{children}</div>
          <div className="dialog__footer">{footer}</div>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
