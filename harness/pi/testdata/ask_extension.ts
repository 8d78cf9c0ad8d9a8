// A test extension: "/ask" puts each kind of question to the user and reports the answers.
export default function (pi) {
  pi.registerCommand("ask", {
    description: "Ask every kind of question",
    handler: async (_args, ctx) => {
      const answers = {};
      answers.confirm = await ctx.ui.confirm("Go?", "Really");
      answers.select = await ctx.ui.select("Pick", ["red", "blue"]);
      answers.input = await ctx.ui.input("Name?", "placeholder");
      answers.editor = await ctx.ui.editor("Edit", "draft");
      answers.refused = await ctx.ui.select("Pick again", ["red", "blue"]);
      ctx.ui.notify("answers " + JSON.stringify(answers), "info");
    },
  });
}
