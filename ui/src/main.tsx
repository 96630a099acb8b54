import "@fontsource-variable/martian-mono/wdth.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installApi } from "./api/client";
import Root from "./shell/Root";

installApi();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
