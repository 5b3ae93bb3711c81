// The program's texts send the user to the hosted-accounts tab by its name;
// that name becomes a link to the tab, and the rest of the text stays as it
// stands.
import { ReactNode } from "react";
import { bus } from "../bus";
import "./settings.css";

export const ACCOUNTS_TAB = "settings/accounts";
export const openAccounts = () => bus.emit("navigate:to", ACCOUNTS_TAB);

// The full name first: a text that has it links all of it.
const NAMES = ["「🔐 账号托管」", "账号托管"];

export function linkAccounts(text: string): ReactNode {
  const name = NAMES.find((n) => text.includes(n));
  if (!name) return text;
  const at = text.indexOf(name);
  return (
    <>
      {text.slice(0, at)}
      <button type="button" className="link" onClick={openAccounts}>{name}</button>
      {text.slice(at + name.length)}
    </>
  );
}
