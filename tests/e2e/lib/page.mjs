// Locators and steps for driving a page of the window.
import { By, Key, until } from "selenium-webdriver";

// An XPath string literal: XPath has no escapes, so a text with double
// quotes goes between single ones.
export const literal = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
export const byText = (tag, text) => By.xpath(`//${tag}[normalize-space(.)=${literal(text)}]`);
export const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);

export const shows = (app, locator, what, timeout = 20000) =>
  app.driver.wait(until.elementLocated(locator), timeout, `the page never showed ${what}`);

// A field typed into as a person would: its old text taken back key by key
// from its end, then the new one.
export async function retype(field, text) {
  await field.click();
  const old = (await field.getAttribute("value")) ?? "";
  await field.sendKeys(Key.END, ...Array.from(old, () => Key.BACK_SPACE), text);
}

// A real click on an element brought into view, as a user's.
export async function press(app, element) {
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
  await element.click();
}

// A script click, which reaches a target that is scrolled out of view.
export const click = (app, element) => app.driver.executeScript("arguments[0].click()", element);

// After two frames, so the picture shows what the last step drew.
export async function screenshot(app, t, name) {
  await app.driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
  t.diagnostic(`screenshot of ${name}: ${await app.screenshot(name)}`);
}
