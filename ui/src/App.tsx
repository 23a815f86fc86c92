import { HomeView } from "./features/home/HomeView";
import { OpenTargetsNotice } from "./features/lifecycle/OpenTargetsNotice";

export function App() {
  return (
    <>
      <HomeView />
      <OpenTargetsNotice />
    </>
  );
}
