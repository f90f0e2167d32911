#include "FunctionWords.h"

#include "LanguageGuess.h"
#include "WordSegmentation.h"

#include <QHash>
#include <QStringList>

#include <mutex>

namespace tolvaro {

namespace {

// Space-separated, any case; folded when loaded.
const char* rawList(Language language)
{
    switch (language) {
    case Language::english:
        return
            // determiners
            "a an the this that these those my your his her its our their some any no every each either "
            "neither "
            "all both half several many much more most few fewer less little enough such what which whose "
            "another other "
            // prepositions
            "about above across after against along amid among around as at before behind below beneath "
            "beside besides "
            "between beyond but by despite down during except for from in inside into like near of off on "
            "onto out "
            "outside over past per since than through throughout till to toward towards under underneath "
            "unlike until "
            "up upon via with within without "
            // pronouns
            "i me myself we us ourselves you yourself yourselves he him himself she herself it itself they "
            "them "
            "themselves mine yours hers ours theirs who whom whoever whatever whichever someone somebody "
            "something "
            "anyone anybody anything everyone everybody everything nobody nothing none one oneself "
            // conjunctions
            "and or nor so yet because although though while whereas if unless whether once then "
            "when where how why "
            // particles (verbs, auxiliaries included, are content words here)
            "not n't 's to "
            // interjections
            "oh ah hey hi hello well yes no okay ok um uh hmm wow please thanks";
    case Language::russian:
        return "этот эта это эти тот та то те мой моя моё мое мои твой твоя твоё твое твои наш наша наше "
               "наши ваш ваша "
               "ваше ваши его её ее их свой своя своё свое свои весь вся всё все каждый каждая каждое каждые "
               "любой любая "
               "любое любые некоторый некоторые какой какая какое какие который которая которое которые чей "
               "чья чьё чьи "
               "такой такая такое такие сам сама само сами "
               "в во на с со к ко по о об обо от из изо у за над под подо перед передо при про для без до "
               "через между "
               "около вокруг после против среди ради сквозь вдоль вместо кроме мимо возле внутри вне из-за "
               "из-под "
               "я меня мне мной мною мы нас нам нами ты тебя тебе тобой тобою вы вас вам вами он его него "
               "ему нему им ним "
               "нём нем она её ее неё нее ей ней ею нею оно они их них ими ними себя себе собой собою кто "
               "кого кому кем "
               "ком что чего чему чем чём никто ничто кто-то что-то кто-нибудь что-нибудь некто нечто "
               "и а но или либо да зато однако что чтобы если когда пока хотя потому поэтому так как тоже "
               "также "
               "не ни ли же бы вот вон даже лишь только уже ещё еще ведь разве неужели пусть давай "
               "ой ах эх ох ну эй ага угу алло привет спасибо пожалуйста да нет";
    case Language::ukrainian:
        return "цей ця це ці той та те ті мій моя моє мої твій твоя твоє твої наш наша наше наші ваш ваша "
               "ваше ваші його "
               "її їх їхній їхня їхнє їхні свій своя своє свої весь вся все всі кожен кожна кожне кожні "
               "будь-який "
               "деякий деякі який яка яке які котрий котра котре котрі чий чия чиє чиї такий така таке такі "
               "сам сама "
               "само самі "
               "в у на з із зі к до по о об про від од з-за з-під за над під перед при для без через між "
               "біля "
               "навколо після проти серед крізь вздовж замість крім повз поруч всередині "
               "я мене мені мною ми нас нам нами ти тебе тобі тобою ви вас вам вами він його нього йому "
               "ньому ним "
               "вона її неї їй ній нею воно вони їх них їм ним ними себе собі собою хто кого кому ким кім що "
               "чого чому "
               "чим чім ніхто ніщо хтось щось "
               "і й та а але або чи то що щоб якщо коли поки хоча бо тому тож також теж "
               "не ні ж же б би лише тільки вже ще навіть ось от хай нехай давай "
               "ой ах ох ну гей ага алло привіт дякую будь ласка так ні";
    case Language::french:
        return "le la les l' un une des du de d' ce cet cette ces mon ma mes ton ta tes son sa ses notre nos "
               "votre vos "
               "leur leurs quel quelle quels quelles chaque plusieurs quelque quelques aucun aucune tout "
               "toute tous toutes "
               "certain certains certaine certaines "
               "à au aux en dans sur sous avec sans pour par chez vers entre contre depuis pendant avant "
               "après devant "
               "derrière parmi selon malgré sauf hors envers jusque jusqu' près dès "
               "je j' me m' moi tu te t' toi il elle on nous vous ils elles se s' soi lui leur eux y le la "
               "les en "
               "qui que qu' quoi dont où lequel laquelle lesquels lesquelles celui celle ceux celles ceci "
               "cela ça "
               "quelqu'un quelque chose rien personne "
               "et ou mais donc or ni car si comme quand lorsque puisque parce "
               "ne n' pas plus jamais guère "
               "ah oh eh hé euh bah ben hein bon voilà oui non merci bonjour salut";
    case Language::german:
        return "der die das den dem des ein eine einen einem einer eines kein keine keinen keinem keiner "
               "keines "
               "dieser diese dieses diesen diesem jener jene jenes jeder jede jedes jeden jedem mein meine "
               "meinen meinem "
               "meiner meines dein deine sein seine ihr ihre unser unsere euer eure welcher welche welches "
               "manche "
               "mancher einige alle beide viele wenige "
               "an am auf aus bei beim durch für gegen hinter in im ins mit nach neben ohne über um unter "
               "von vom vor "
               "zu zum zur zwischen während wegen trotz statt seit bis ab außer gegenüber entlang innerhalb "
               "außerhalb "
               "ich mich mir wir uns du dich dir ihr euch er ihn ihm sie es sich man wer wen wem wessen was "
               "jemand "
               "niemand etwas nichts jeder "
               "und oder aber denn sondern doch dass daß ob wenn weil als wie obwohl damit sowie sowohl "
               "weder noch "
               "nicht nur auch schon noch ja nein zu "
               "ach oh ah äh ähm na hallo tschüss danke bitte";
    case Language::spanish:
        return "el la los las lo un una unos unas este esta esto estos estas ese esa eso esos esas aquel "
               "aquella "
               "aquellos aquellas mi mis tu tus su sus nuestro nuestra nuestros nuestras vuestro vuestra "
               "cada algún "
               "alguna algunos algunas ningún ninguna todo toda todos todas otro otra otros otras cuyo cuya "
               "mucho "
               "mucha muchos muchas poco poca "
               "a al de del en con sin por para sobre bajo entre hacia hasta desde durante ante tras contra "
               "según "
               "mediante excepto salvo "
               "yo me mí conmigo nosotros nosotras nos tú te ti contigo vosotros vosotras os usted ustedes "
               "él ella "
               "ellos ellas le les se sí consigo que quien quienes cual cuales alguien algo nadie nada "
               "y e o u ni pero sino aunque porque pues si como cuando mientras que "
               "no ya "
               "ah oh eh ay hola adiós gracias vale bueno sí";
    case Language::portuguese:
        return "o a os as um uma uns umas este esta isto estes estas esse essa isso esses essas aquele "
               "aquela aquilo "
               "aqueles aquelas meu minha meus minhas teu tua teus tuas seu sua seus suas nosso nossa nossos "
               "nossas "
               "cada algum alguma alguns algumas nenhum nenhuma todo toda todos todas outro outra outros "
               "outras "
               "de do da dos das em no na nos nas num numa ao aos à às por pelo pela pelos pelas para pra "
               "com sem "
               "sobre sob entre até desde durante contra perante após ante trás segundo "
               "eu me mim comigo nós conosco você vocês te ti contigo ele ela eles elas lhe lhes se si "
               "consigo "
               "que quem qual quais alguém algo ninguém nada "
               "e ou mas nem porque pois se como quando enquanto embora porém "
               "não já "
               "ah oh eh ai olá oi tchau obrigado obrigada sim";
    case Language::arabic:
        return "ال هذا هذه ذلك تلك هؤلاء أولئك كل بعض أي "
               "في من إلى الى على عن مع بين عند حتى منذ خلال قبل بعد فوق تحت أمام خلف حول دون ضد لدى "
               "ب ل ك "
               "أنا نحن أنت أنتِ أنتم أنتن هو هي هم هن هما ني نا ك كم ه ها هم الذي التي الذين اللذان اللتان "
               "اللواتي ما من ماذا "
               "و أو ف ثم لكن بل أن إن لأن إذا لو كي حيث بينما "
               "لا لم لن قد سوف س إنما "
               "آه أوه يا مرحبا شكرا نعم";
    case Language::hebrew:
        return "ה זה זאת זו אלה אלו כל כמה איזה איזו אילו "
               "ב ל מ כ ש ו את של על אל עם מן מ בין אצל לפני אחרי תחת מעל ליד בלי עד מול נגד בשביל "
               "אני אנחנו אתה את אתם אתן הוא היא הם הן אותי אותך אותו אותה אותנו אותם לי לך לו לה לנו להם "
               "שלי שלך שלו שלה שלנו שלהם מי מה "
               "ו או אבל אם כי כאשר כש אז גם אלא למרות "
               "לא אין כן רק עוד כבר "
               "אה הו הי שלום תודה בבקשה";
    case Language::chinese:
        return "这 那 这个 那个 这些 那些 每 各 某 哪 哪个 一些 所有 "
               "在 从 向 对 于 和 跟 与 把 被 给 为 为了 关于 由 到 往 比 按 按照 通过 除了 "
               "我 你 您 他 她 它 我们 你们 他们 她们 它们 自己 谁 什么 咱们 大家 "
               "和 而 或 或者 但 但是 可是 因为 所以 如果 虽然 然后 并且 而且 还是 "
               "的 地 得 了 着 过 吗 呢 吧 啊 呀 嘛 也 都 就 又 不 没 "
               "哦 嗯 哎 喂 哈 你好 谢谢";
    }
    return "";
}

QSet<QString> buildList(Language language)
{
    QSet<QString> words;
    const QStringList raw = QString::fromUtf8(rawList(language)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& w : raw) {
        // Store every piece the word segmenter could make of a listed form as well.
        words.insert(foldWord(w));
        for (const QString& piece : foldedWordList(w))
            words.insert(piece);
    }
    words.remove(QString());
    return words;
}

QSet<QString> unionOf(std::initializer_list<Language> languages)
{
    QSet<QString> all;
    for (Language l : languages)
        all.unite(functionWords(l));
    return all;
}

} // namespace

const QSet<QString>& functionWords(Language language)
{
    static std::once_flag once;
    static std::array<QSet<QString>, 10> lists;
    std::call_once(once, [] {
        for (Language l : allLanguages())
            lists[static_cast<size_t>(languageIndex(l))] = buildList(l);
    });
    return lists[static_cast<size_t>(languageIndex(language))];
}

QSet<QString> functionWordsFor(const QString& text)
{
    if (const auto language = confidentLanguage(text))
        return functionWords(*language);
    switch (dominantScript(text)) {
    case Script::latin:
        return unionOf({ Language::english, Language::french, Language::german, Language::spanish,
            Language::portuguese });
    case Script::cyrillic:
        return unionOf({ Language::russian, Language::ukrainian });
    default:
        return unionOf({ Language::english, Language::russian, Language::french, Language::german,
            Language::spanish, Language::arabic, Language::chinese, Language::hebrew, Language::portuguese,
            Language::ukrainian });
    }
}

} // namespace tolvaro
