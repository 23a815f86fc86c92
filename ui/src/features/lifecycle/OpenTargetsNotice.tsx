import { useEffect, useState } from "react";
import { useBridge } from "../../bridge/context";
import { type Confirm, createOpenTargetDrain, OpenTargetsEvent } from "./openTargets";

const browserConfirm: Confirm = (question) => window.confirm(question);

// Drains the open targets when the main window starts and at each announcement, and shows what became
// of the last one.
export function OpenTargetsNotice({ confirm = browserConfirm }: { confirm?: Confirm }) {
  const bridge = useBridge();
  const [text, setText] = useState("");

  useEffect(() => {
    const drain = createOpenTargetDrain(bridge, setText, confirm);
    const stop = bridge.listen(OpenTargetsEvent, () => void drain());
    void drain();
    return stop;
  }, [bridge, confirm]);

  return (
    <p className="open-targets" data-testid="open-targets" role="status">
      {text}
    </p>
  );
}
