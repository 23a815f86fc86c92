import { HomeView } from "./features/home/HomeView";

export function App() {
  return <HomeView />;
}
