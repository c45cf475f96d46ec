// The program's yes/no question (drawn by the page under the program's own title), answered as the
// user answers it: read, then OK or Cancel, and gone.
import webdriver from "selenium-webdriver";

const { By, until } = webdriver;

export async function waitForQuestion(driver, ms = 10000) {
  const dialog = await driver.wait(until.elementLocated(By.css("[role='alertdialog'][aria-modal='true']")), ms, "no question was asked");
  await driver.wait(until.elementIsVisible(dialog), ms);
  const answer = async (label) => {
    await dialog.findElement(By.xpath(`.//button[normalize-space()='${label}']`)).click();
    await driver.wait(until.stalenessOf(dialog), ms, `the question stayed after ${label}`);
  };
  return {
    getTitle: () => dialog.findElement(By.css("h2")).getText(),
    getText: () => dialog.findElement(By.css(".question-text")).getText(),
    accept: () => answer("OK"),
    dismiss: () => answer("Cancel"),
  };
}
