import { OpenTargetsNotice } from "./features/lifecycle/OpenTargetsNotice";
import { Workspace } from "./features/workspace/Workspace";

export function App() {
  return (
    <>
      <Workspace />
      <OpenTargetsNotice />
    </>
  );
}
